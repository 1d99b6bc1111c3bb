// A bounded crash test of the journal's promise: summonses are sent while the
// service is killed with SIGKILL at random moments and started again on the
// same state directory. A delivery without an answer is sent again, as
// Gitea's Replay would. Afterwards every delivery answered 202 (or 200 as the
// replay of one whose answer was lost) is in the journal exactly once, and no
// agent ran twice for it. bench/crash_journal.sh is the long version.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "child_process.h"
#include "delivery.h"
#include "fake_agent.h"
#include "git_server.h"
#include "journal/journal.h"
#include "journal_file.h"
#include "repo_fixture.h"
#include "support.h"

using namespace testing_support;
using namespace std::chrono_literals;

class CrashTest : public e2e::RepoFixture {};

TEST_F(CrashTest, EveryAcceptedSummonsIsInTheJournalExactlyOnceAcrossKills) {
  constexpr int kKills = 4;
  constexpr int kMinDeliveries = 40, kMaxDeliveries = 120;
  const std::string secret = "crash-secret";
  const std::string stateDir = ws.path + "/state";
  const int port = freePort();
  std::map<std::string, std::string> env = serviceEnv("ok", secret, port, ws.path + "/root");
  env["VORNA_STATE_DIR"] = stateDir;
  std::unique_ptr<BotProcess> bot;
  auto start = [&] {
    bot = std::make_unique<BotProcess>(env);
    return bot->waitForLog("vorna-bot listening on");
  };
  ASSERT_TRUE(start()) << bot->log();

  // A path is a valid clone URL: the jobs stay short without ssh.
  const std::string url = git.repoPath("acme/api");
  auto body = [&](int i) {
    return e2e::issueCommentDelivery(url, 100 + i, "@vorna crash " + std::to_string(i));
  };
  std::atomic<bool> killing{true};
  std::vector<int> answer;  // the last answer of each delivery
  std::atomic<int> unanswered{0};
  std::thread sender([&] {
    for (int i = 0; i < kMaxDeliveries && (i < kMinDeliveries || killing); i++) {
      int status = -1;
      // Bounded: a service that never comes back fails the test rather than hanging it.
      for (int attempt = 0; attempt < 1000 && status != 202 && status != 200; attempt++) {
        status = e2e::deliverSigned(port, secret, "issue_comment", body(i));
        if (status != 202 && status != 200) {
          unanswered++;
          std::this_thread::sleep_for(5ms);
        }
      }
      answer.push_back(status);
      std::this_thread::sleep_for(10ms);
    }
  });

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause(20, 250);
  for (int k = 0; k < kKills; k++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    ASSERT_EQ(::kill(bot->pid(), SIGKILL), 0);
    ASSERT_TRUE(bot->waitExit());
    ASSERT_TRUE(start()) << "seed " << seed << "\n" << bot->log();
  }
  killing = false;
  sender.join();
  ASSERT_EQ(::kill(bot->pid(), SIGTERM), 0);
  ASSERT_EQ(bot->waitExit(30s), 0) << bot->log();

  std::string error;
  const std::vector<e2e::JournalRow> rows = e2e::journalRows(stateDir + "/" + Journal::kFileName, error);
  ASSERT_EQ(error, "");
  std::map<std::string, int> inJournal;
  std::map<std::string, int> states;
  for (const auto& r : rows) {
    inJournal[r.digest]++;
    states[r.state]++;
  }
  int accepted = 0, replayed = 0, lost = 0, duplicated = 0;
  for (std::size_t i = 0; i < answer.size(); i++) {
    SCOPED_TRACE("delivery " + std::to_string(i) + ", seed " + std::to_string(seed));
    ASSERT_TRUE(answer[i] == 202 || answer[i] == 200) << answer[i];
    accepted++;
    replayed += answer[i] == 200;
    const int n = inJournal[bodyDigest(body(static_cast<int>(i)))];
    lost += n == 0;
    duplicated += n > 1;
    EXPECT_EQ(n, 1);
  }
  EXPECT_EQ(rows.size(), answer.size()) << "seed " << seed;
  // No agent ran twice for one summons.
  std::map<std::string, int> runsPerItem;
  for (const auto& run : agent.runs()) {
    std::smatch m;
    if (run.args.size() > 1 && std::regex_search(run.args[1], m, std::regex(R"(on issue #(\d+))")))
      runsPerItem[m[1]]++;
  }
  for (const auto& [item, runs] : runsPerItem) EXPECT_EQ(runs, 1) << "issue #" << item << ", seed " << seed;
  std::string figures = "deliveries " + std::to_string(answer.size()) + ", kills " + std::to_string(kKills) +
                        ", accepted " + std::to_string(accepted) + " (" + std::to_string(replayed) +
                        " of them answered 200 as a replay), lost " + std::to_string(lost) + ", duplicated " +
                        std::to_string(duplicated) + ", unanswered attempts " +
                        std::to_string(unanswered.load()) + ", agent runs " +
                        std::to_string(agent.runs().size());
  for (const auto& [state, n] : states) figures += ", " + state + " " + std::to_string(n);
  RecordProperty("figures", figures);
  std::cout << "crash test: " << figures << " (seed " << seed << ")\n";
  // Killed agents of the killed services end on their own ("ok" mode); wait so none outlives the test.
  EXPECT_TRUE(e2e::waitUntil(
      [&] { return e2e::livingWithEnvironment("FAKE_CLAUDE_DIR=" + agent.recordDir()).empty(); }, 20s));
}
