// systemd's Status: line through the real binary: STATUS= over the notify
// socket says how many jobs run and wait, as they start, wait and end.
#include "service/systemd_status.h"

#include <gtest/gtest.h>

#include "delivery.h"
#include "notify_socket.h"
#include "repo_fixture.h"
#include "support.h"

using namespace testing_support;

namespace {

const std::string kSecret = "status-secret";

class SystemdStatusTest : public e2e::RepoFixture {
 protected:
  // Reads messages until one is `want`; false when none is within the wait.
  bool waitForMessage(const std::string& want, std::vector<std::string>& seen) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      std::optional<std::string> m = sock.receive(1000);
      if (!m) continue;
      seen.push_back(*m);
      if (*m == want) return true;
    }
    return false;
  }

  void release(std::size_t run) {
    std::vector<e2e::AgentRun> runs = agent.runs();
    ASSERT_GT(runs.size(), run);
    writeFile(runs[run].dir + "/release", "");
  }

  e2e::NotifySocket sock;
};

TEST(JobsStatusText, SaysRunningAndWaiting) {
  EXPECT_EQ(jobsStatusText(2, 3), "2 running, 3 waiting");
  EXPECT_EQ(jobsStatusText(0, 0), "0 running, 0 waiting");
}

TEST_F(SystemdStatusTest, FollowsTheJobsAsTheyWaitRunAndEnd) {
  ASSERT_TRUE(sock.ok());
  const int port = freePort();
  std::map<std::string, std::string> env = serviceEnv("wait-release", kSecret, port, ws.path + "/root");
  env["NOTIFY_SOCKET"] = sock.path();
  BotProcess bot(env);
  std::vector<std::string> seen;
  ASSERT_TRUE(waitForMessage("READY=1", seen)) << bot.log();
  EXPECT_EQ(seen, std::vector<std::string>{"READY=1"}) << "an idle service says nothing more";

  // Two summonses for one issue: the second waits behind the first.
  const std::string url = git.repoURL("acme/api");
  ASSERT_EQ(
      e2e::deliverSigned(port, kSecret, "issue_comment", e2e::issueCommentDelivery(url, 12, "@vorna one")),
      202);
  ASSERT_EQ(
      e2e::deliverSigned(port, kSecret, "issue_comment", e2e::issueCommentDelivery(url, 12, "@vorna two")),
      202);
  EXPECT_TRUE(waitForMessage("STATUS=1 running, 1 waiting", seen)) << ::testing::PrintToString(seen);
  ASSERT_TRUE(agent.waitForRuns(1));
  release(0);
  ASSERT_TRUE(agent.waitForRuns(2));
  EXPECT_TRUE(waitForMessage("STATUS=1 running, 0 waiting", seen)) << ::testing::PrintToString(seen);
  release(1);
  EXPECT_TRUE(waitForMessage("STATUS=0 running, 0 waiting", seen)) << ::testing::PrintToString(seen);
  ASSERT_TRUE(bot.waitForLogCount("] done in", 2)) << bot.log();
}

}  // namespace
