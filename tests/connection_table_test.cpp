// The table of live connections on its own, with socket pairs for
// connections: which connection gives way to make room, and whom a
// connection's share counts against.
#include "http/connection_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;
using Clock = ConnectionTable::Clock;

// The address as the kernel hands it to accept.
sockaddr_storage address(const char* text) {
  sockaddr_storage ss{};
  if (std::strchr(text, ':')) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(ss);
    v6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(ss);
    v4.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
  }
  return ss;
}

TEST(PeerShareKey, OneKeyPerIPv4AddressAndPerIPv6Slash64) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},  // IPv4 on a listener of every interface
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2::2", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
      {"2001:db8:1:2::1", "3001:db8:1:2::1", false},
      // The first four bytes of an IPv6 network are no IPv4 address.
      {"32.1.13.184", "2001:db8::1", false},
      {"::1", "::2", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(peerShareKey(address(c.a)) == peerShareKey(address(c.b)), c.same) << c.a << " and " << c.b;
}

// One end of a socket pair served by the table; the other end is the test's.
struct Pair {
  int served = -1, ours = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    served = fds[0];
    ours = fds[1];
  }
  ~Pair() { ::close(ours); }
  // The table shut the served end down: our end reads its end.
  bool closedWithin(std::chrono::milliseconds wait) const {
    pollfd p{ours, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(ours, &c, 1, MSG_DONTWAIT) == 0;
  }
};

// Serves until the table shuts the connection down, in `phase` once begun.
std::function<void(ConnectionTable::Slot&)> serveIn(ConnectionTable::Phase phase, int fd) {
  return [phase, fd](ConnectionTable::Slot& slot) {
    if (phase != ConnectionTable::Phase::Head) slot.enter(phase, Clock::time_point::max());
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
  };
}

TEST(ConnectionTable, AnIdleConnectionGivesWayBeforeAnOlderIncompleteHead) {
  ConnectionTable::Limits limits;
  limits.connections = 2;
  limits.evictIdleAfter = 50ms;
  limits.evictHeadAfter = 50ms;
  ConnectionTable table(limits);
  Pair head, idle;
  // The head is the older of the two.
  ASSERT_TRUE(
      table.start(head.served, "a", Clock::now(), serveIn(ConnectionTable::Phase::Head, head.served)).ok());
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(
      table.start(idle.served, "b", Clock::now(), serveIn(ConnectionTable::Phase::Idle, idle.served)).ok());
  // Both are old enough to give way.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(table.makeRoom("c"));
  EXPECT_TRUE(idle.closedWithin(5s));
  EXPECT_FALSE(head.closedWithin(100ms));
  // Full again with one that may not give way: now the head goes.
  Pair busy;
  ASSERT_TRUE(
      table.start(busy.served, "c", Clock::now(), serveIn(ConnectionTable::Phase::Busy, busy.served)).ok());
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(table.makeRoom("d"));
  EXPECT_TRUE(head.closedWithin(5s));
  EXPECT_FALSE(busy.closedWithin(100ms));
}

}  // namespace
