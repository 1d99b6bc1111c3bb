#include "readiness.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "notify_socket.h"

namespace {

// The test socket, named in NOTIFY_SOCKET for the length of the test.
class NotifySocket : public e2e::NotifySocket {
 public:
  NotifySocket() { setenv("NOTIFY_SOCKET", path().c_str(), 1); }
  ~NotifySocket() { unsetenv("NOTIFY_SOCKET"); }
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
