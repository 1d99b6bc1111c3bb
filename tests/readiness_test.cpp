#include "readiness.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "support.h"

namespace {

// A datagram socket in the place systemd's would be, named in NOTIFY_SOCKET
// for the length of the test.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_.path + "/notify") {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return bound_; }

  // The next message, or nullopt when none comes within the wait.
  std::optional<std::string> receive(int waitMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return std::nullopt;
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  testing_support::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Readiness, ReadyAndStoppingReachTheSocket) {
  NotifySocket sock;
  ASSERT_TRUE(sock.ok());
  notifyReady();
  EXPECT_EQ(sock.receive(), "READY=1");
  notifyStopping();
  EXPECT_EQ(sock.receive(), "STOPPING=1");
}

TEST(Readiness, NothingWithoutNotifySocket) {
  NotifySocket sock;
  ASSERT_TRUE(sock.ok());
  unsetenv("NOTIFY_SOCKET");
  notifyReady();
  notifyStopping();
  EXPECT_EQ(sock.receive(0), std::nullopt);
}

}  // namespace
