#include "service/readiness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "notify_socket.h"
#include "support.h"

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

// The environment variables for the length of a test, as they were afterwards.
class Variables {
 public:
  ~Variables() {
    for (const char* name : {"WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(name);
  }
  void set(const char* name, const std::string& value) {
    if (value.empty())
      unsetenv(name);
    else
      setenv(name, value.c_str(), 1);
  }
};

TEST(Readiness, WatchdogIntervalIsSystemdsForThisProcessOnly) {
  const std::string self = std::to_string(getpid());
  struct Case {
    std::string usec, pid;
    std::optional<Duration> interval;
  };
  const Case cases[] = {
      {"", "", std::nullopt},
      {"200000", "", std::chrono::milliseconds(200)},
      {"30000000", self, std::chrono::seconds(30)},
      {"200000", std::to_string(getpid() + 1), std::nullopt},  // meant for another process
      {"0", "", std::nullopt},
      {"soon", "", std::nullopt},
  };
  for (const Case& c : cases) {
    Variables env;
    env.set("WATCHDOG_USEC", c.usec);
    env.set("WATCHDOG_PID", c.pid);
    EXPECT_EQ(watchdogInterval(), c.interval) << c.usec << " " << c.pid;
  }
}

TEST(Readiness, WatchdogIsFedOnlyWhileTheServiceIsAlive) {
  NotifySocket sock;
  ASSERT_TRUE(sock.ok());
  testing_support::LogCapture log;
  std::mutex mu;
  std::string why;  // "" while alive
  std::atomic<int> asked{0};
  {
    Watchdog dog(std::chrono::milliseconds(100), [&] {
      asked++;
      std::lock_guard lock(mu);
      return why;
    });
    for (int i = 0; i < 3; i++) EXPECT_EQ(sock.receive(), "WATCHDOG=1") << i;
    {
      std::lock_guard lock(mu);
      why = "the accept loop has not gone round for 4s";
    }
    // At most the ping already on its way when it stalled.
    while (sock.receive(300).has_value()) {
    }
    const int before = asked;
    EXPECT_EQ(sock.receive(400), std::nullopt) << "no ping while stalled";
    EXPECT_GT(asked, before) << "it went on asking";
    {
      std::lock_guard lock(mu);
      why.clear();
    }
    EXPECT_EQ(sock.receive(), "WATCHDOG=1");
  }
  EXPECT_EQ(sock.receive(300), std::nullopt) << "no ping once it is gone";
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{
                "warning: not feeding systemd's watchdog: the accept loop has not gone round for 4s\n",
                "feeding systemd's watchdog again\n",
            }));
}

}  // namespace
