// The job reaper and a clean stop, through the real binary: the reaper leaves
// the service's tree at once, so this test makes itself a child subreaper to
// see it. After a clean stop it must be gone when the main process is (systemd
// kills and reports whatever of the unit outlives its main process); after a
// crash it ends what the jobs left, which sandbox_test.cpp shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "repo_fixture.h"
#include "run/process_table.h"
#include "support.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Our children named vorna-bot, other than `except`, that have not ended.
std::vector<std::string> liveChildren(pid_t except) {
  std::vector<std::string> live;
  for (const auto& [pid, info] : readProcesses())
    if (info.parent == ::getpid() && pid != except && info.name == "vorna-bot" && !processGone(info.state))
      live.push_back(info.name + " (pid " + std::to_string(pid) + ")");
  return live;
}

class JobReaperE2E : public e2e::RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // Reap whatever came to us, so that nothing outlives the test as a zombie.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
};

}  // namespace

TEST_F(JobReaperE2E, AfterACleanStopNothingOfTheServiceOutlivesItsMainProcess) {
  const int port = freePort();
  BotProcess bot(serviceEnv("ok", "reaper-secret", port, ws.path + "/root"));
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
  // The reaper came to us when its middle process ended.
  ASSERT_TRUE(e2e::waitUntil([&] { return !liveChildren(bot.pid()).empty(); }, 10s)) << bot.log();
  ASSERT_EQ(::kill(bot.pid(), SIGTERM), 0);
  ASSERT_EQ(bot.waitExit(30s), 0) << bot.log();
  const std::vector<std::string> left = liveChildren(bot.pid());
  EXPECT_TRUE(left.empty()) << left.front();
}
