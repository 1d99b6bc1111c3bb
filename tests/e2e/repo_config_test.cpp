// The repository's own file through the real binary, real git and a real
// sshd: read from the default branch only, never from a pull request's head;
// its setup runs in the clone before the agent; a failing command is told to
// the agent; a broken file leaves the service's settings with a warning; a
// disabled repository's summons is skipped.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "base/log.h"
#include "child_process.h"
#include "delivery.h"
#include "fake_agent.h"
#include "git_server.h"
#include "repo_fixture.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string kSecret = "repo-config-secret";

// The head branch is pasted in unescaped, so it must hold nothing JSON would escape. The URL goes
// through jsonString, which also supplies its quotes; the template has none around it.
std::string prDelivery(const std::string& sshURL, int number, const std::string& head) {
  return R"({"action":"opened","pull_request":{"number":)" + std::to_string(number) +
         R"(,"body":"@vorna please review","user":{"login":"bob"},"html_url":"https://git.example.test/acme/api/pulls/)" +
         std::to_string(number) + R"(","head":{"ref":")" + head +
         R"(","sha":"abc"},"base":{"ref":"main"}},"repository":{"full_name":"acme/api","name":"api",)"
         R"("default_branch":"main","ssh_url":)" +
         e2e::jsonString(sshURL) + R"(},"sender":{"login":"bob"}})";
}

// The value after `flag` in a run's arguments; "" when it is not there.
std::string argAfter(const e2e::AgentRun& run, const std::string& flag) {
  auto at = std::find(run.args.begin(), run.args.end(), flag);
  // The second test covers a flag that is the last argument, where reading the next one would run
  // past the end. A flag followed by an empty value also gives "".
  return at == run.args.end() || at + 1 == run.args.end() ? "" : *(at + 1);
}

// The journal's repo_config_blob of its only finished job; "" until there is one.
std::string journaledBlob(const std::string& stateDir) {
  // Both start as null because either call below may fail, and SQLite accepts null in finalize and
  // close.
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  std::string blob;
  // Opened read-only, so polling before the service has made its journal fails instead of creating
  // an empty one. The coalesce turns a NULL column into "", since a string must not be built from
  // a null pointer.
  if (sqlite3_open_v2((stateDir + "/journal.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
          SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT coalesce(repo_config_blob, '') FROM jobs WHERE state = 'done'", -1, &st,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    blob = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  // The statement goes before the connection, as sqlite3_close refuses while one is still open.
  // The text was copied into blob first, because SQLite's pointer dies with the statement.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return blob;
}

// Starting the service is left to each test instead of SetUp, so that the repository's file can be
// committed and the settings chosen first.
class RepoConfigE2E : public e2e::RepoFixture {
 protected:
  // A failed assertion here returns from start only, not from the test that called it.
  void start(std::map<std::string, std::string> extra = {}) {
    port = freePort();
    std::map<std::string, std::string> env = serviceEnv("ok", kSecret, port, ws.path + "/root");
    // This order is the order of the results: probed[0] is the default branch's marker, probed[1]
    // the head's.
    env["FAKE_CLAUDE_PROBE"] = "setup-marker.txt head-marker.txt";
    // Applied last, so a test can replace a default as well as add a setting.
    for (auto& [k, v] : extra) env[k] = v;
    bot = std::make_unique<BotProcess>(env);
    ASSERT_TRUE(bot->waitForLog("vorna-bot listening on")) << bot->log();
  }

  int summonPR(int number, const std::string& head) {
    return e2e::deliverSigned(port, kSecret, "pull_request",
                              prDelivery(git.repoURL("acme/api"), number, head));
  }

  int port = 0;
  // Null until start() is called. As a member of the derived class it is destroyed, and the
  // process object with it, before the base fixture's own members.
  std::unique_ptr<BotProcess> bot;
};

}  // namespace

TEST_F(RepoConfigE2E, TheDefaultBranchsFileAppliesAndTheHeadsIsIgnored) {
  ASSERT_TRUE(git.commitFiles("acme/api", "main", "main",
                              {{".gitea/vorna.yaml",
                                "version: 1\nsetup:\n  - echo main-setup > setup-marker.txt; echo set up\n"
                                "max_turns: 7\ninstructions: Run the linter first.\n"}}))
      << git.error();
  const std::string mainHead = git.branchHead("acme/api", "main");
  // Both settings differ from main's, so reading the wrong file would show twice: as 99 turns and
  // as a head-marker.txt in the clone.
  ASSERT_TRUE(git.commitFiles(
      "acme/api", "main", "pr-head",
      {{".gitea/vorna.yaml", "setup:\n  - echo head-setup > head-marker.txt\nmax_turns: 99\n"}}))
      << git.error();
  const std::string stateDir = ws.path + "/state";
  const int adminPort = freePort();
  // The state directory holds the journal read below, and the admin port serves the status page.
  start({{"VORNA_STATE_DIR", stateDir}, {"VORNA_ADMIN_LISTEN", "127.0.0.1:" + std::to_string(adminPort)}});
  ASSERT_EQ(summonPR(21, "pr-head"), 202);
  ASSERT_TRUE(bot->waitForLog("[job acme/api#21] done in")) << bot->log();
  const std::string log = bot->log();

  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  const e2e::AgentRun& run = runs[0];
  // The agent works on the head's code although its settings come from main.
  EXPECT_EQ(run.branch, "pr-head");
  EXPECT_EQ(argAfter(run, "--max-turns"), "7");
  EXPECT_NE(run.args.at(1).find("# The repository's instructions\nFrom `.gitea/vorna.yaml` on the default "
                                "branch `main`"),
            std::string::npos);
  EXPECT_NE(run.args.at(1).find("Run the linter first.\n"), std::string::npos);
  // The default branch's setup ran in the clone before the agent; the head's never did.
  ASSERT_EQ(run.probed.size(), 2u);
  EXPECT_EQ(run.probed[0].outcome, "read");
  EXPECT_EQ(run.probed[0].bytes, "main-setup\n");
  EXPECT_NE(run.probed[1].outcome, "read");
  // The command's text is not even logged, so it was neither run nor announced.
  EXPECT_EQ(log.find("head-setup"), std::string::npos) << log;

  for (const std::string& line :
       {"[config acme/api] .gitea/vorna.yaml at main " + mainHead.substr(0, 7) +
            ": instructions, setup 1 command, max_turns 7\n",
        std::string("[setup acme/api#21] $ echo main-setup > setup-marker.txt; echo set up\n"),
        std::string("[setup acme/api#21] | set up\n")})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The duration varies, so only its first digit and the closing "s" are fixed.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[setup acme/api#21\] done in \d[^\n]*s\n)"))) << log;
  // In this order: the file, the checkout of the head, the setup, the agent.
  EXPECT_LT(log.find("[config acme/api]"), log.find("checkout pr-head"));
  // A missing right-hand text gives npos and would let a comparison pass. Here the checkout line
  // is on the left, so its absence, which the comparison above would let through, fails.
  EXPECT_LT(log.find("checkout pr-head"), log.find("[setup acme/api#21] $"));

  // The journal keeps the blob the job ran with, and the status page shows it.
  auto blobOf = e2e::runProcess(
      {"git", "--git-dir=" + git.repoPath("acme/api"), "rev-parse", mainHead + ":.gitea/vorna.yaml"}, {}, "",
      std::chrono::seconds(30));
  ASSERT_TRUE(blobOf.ok()) << blobOf.describe();
  // rev-parse ends its output with a newline, which would make the comparison with the journal
  // fail.
  const std::string blob = std::string(trimSpace(blobOf.output));
  std::string kept;
  // Polled, because the job's row need not be marked done at the moment its log line appears. The
  // lambda leaves the last value read in kept for the check that follows.
  ASSERT_TRUE(
      e2e::waitUntil([&] { return !(kept = journaledBlob(stateDir)).empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(kept, blob);
  auto page = httpExchange(adminPort, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(page && page->status == 200);
  // The page shows the first 12 characters of the blob and carries the whole of it in the title.
  EXPECT_NE(page->body.find("repository file <code title=\"" + blob + "\">" + blob.substr(0, 12) + "</code>"),
            std::string::npos)
      << page->body;
}

TEST_F(RepoConfigE2E, AFailingSetupCommandIsToldToTheAgentAndTheRestSkipped) {
  // The first command writes to both output streams before it exits with 3. The second would leave
  // setup-marker.txt behind if it were run.
  ASSERT_TRUE(git.commitFiles("acme/api", "main", "main",
                              {{".gitea/vorna.yaml",
                                "setup:\n  - echo preparing; echo no such tool >&2; exit 3\n"
                                "  - echo main-setup > setup-marker.txt\n"}}))
      << git.error();
  start();
  ASSERT_EQ(e2e::deliverSigned(port, kSecret, "issue_comment",
                               e2e::issueCommentDelivery(git.repoURL("acme/api"), 22, "@vorna go")),
            202);
  // The job still ends as done: a failed setup does not stop the agent from running.
  ASSERT_TRUE(bot->waitForLog("[job acme/api#22] done in")) << bot->log();
  const std::string log = bot->log();
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(R"(\[setup acme/api#22\] FAILED after \d[^\n]*s: echo preparing; echo no such tool >&2; )"
                 R"(exit 3: exit status 3; the agent is told\n)")))
      << log;
  // Commands are logged after "$ " when they start, so this shows that the second one never did.
  EXPECT_EQ(log.find("$ echo main-setup"), std::string::npos) << log;
  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::string& prompt = runs[0].args.at(1);
  EXPECT_NE(prompt.find("# The repository's setup failed\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("$ echo preparing; echo no such tool >&2; exit 3\n"), std::string::npos) << prompt;
  // Standard output and standard error both reach the prompt, in the order they were written.
  EXPECT_NE(prompt.find(
                "It ended with exit status 3. The last of its output:\n\n```\npreparing\nno such tool\n```"),
            std::string::npos)
      << prompt;
  ASSERT_EQ(runs[0].probed.size(), 2u);
  EXPECT_NE(runs[0].probed[0].outcome, "read");
}

TEST_F(RepoConfigE2E, ABrokenFileLeavesTheServicesSettingsWithAWarning) {
  ASSERT_TRUE(git.commitFiles("acme/api", "main", "main",
                              {{".gitea/vorna.yaml", "version: 1\nmax_turns: 7\nsetup_commands: [make]\n"}}))
      << git.error();
  start({{"VORNA_AGENT_MAX_TURNS", "30"}});
  ASSERT_EQ(e2e::deliverSigned(port, kSecret, "issue_comment",
                               e2e::issueCommentDelivery(git.repoURL("acme/api"), 23, "@vorna go")),
            202);
  ASSERT_TRUE(bot->waitForLog("[job acme/api#23] done in")) << bot->log();
  EXPECT_NE(bot->log().find("warning: [config acme/api] .gitea/vorna.yaml: line 3: unknown key "
                            "\"setup_commands\"; using the service's settings\n"),
            std::string::npos)
      << bot->log();
  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  // 30 is the service's value; 7 would mean that the valid line had been kept.
  EXPECT_EQ(argAfter(runs[0], "--max-turns"), "30");
}

TEST_F(RepoConfigE2E, ADisabledRepositorysSummonsIsSkippedWithoutTheAgent) {
  ASSERT_TRUE(git.commitFiles("acme/api", "main", "main", {{".gitea/vorna.yaml", "enabled: false\n"}}))
      << git.error();
  start();
  // Still answered 202: that the repository is disabled comes out only once the job runs, so the
  // refusal appears in the log and not in the response.
  ASSERT_EQ(e2e::deliverSigned(port, kSecret, "issue_comment",
                               e2e::issueCommentDelivery(git.repoURL("acme/api"), 24, "@vorna go")),
            202);
  ASSERT_TRUE(bot->waitForLog("[job acme/api#24] skipped after ")) << bot->log();
  EXPECT_TRUE(std::regex_search(
      bot->log(),
      std::regex(R"(\[job acme/api#24\] skipped after \d[^\n]*s: disabled by \.gitea/vorna\.yaml\n)")))
      << bot->log();
  EXPECT_TRUE(agent.runs().empty());
}

TEST_F(RepoConfigE2E, AnEmptySettingTurnsTheFileOff) {
  // A valid file, so that the 7 would reach the agent if the file were read after all.
  ASSERT_TRUE(git.commitFiles("acme/api", "main", "main", {{".gitea/vorna.yaml", "max_turns: 7\n"}}))
      << git.error();
  start({{"VORNA_REPO_CONFIG", ""}});
  ASSERT_EQ(e2e::deliverSigned(port, kSecret, "issue_comment",
                               e2e::issueCommentDelivery(git.repoURL("acme/api"), 25, "@vorna go")),
            202);
  ASSERT_TRUE(bot->waitForLog("[job acme/api#25] done in")) << bot->log();
  EXPECT_EQ(bot->log().find("[config "), std::string::npos) << bot->log();
  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  // No --max-turns value is passed, since neither the file nor the service's settings give one
  // here.
  EXPECT_EQ(argAfter(runs[0], "--max-turns"), "");
}

// With the mirrors the clone comes from the mirror, and the file is the
// default branch's there too; a later push to the default branch is read at
// the next job.
TEST_F(RepoConfigE2E, ThroughTheMirrorTheDefaultBranchsCurrentFileIsRead) {
  ASSERT_TRUE(git.commitFiles("acme/api", "main", "main", {{".gitea/vorna.yaml", "max_turns: 7\n"}}))
      << git.error();
  const std::string cache = ws.path + "/mirrors";
  start({{"VORNA_REPO_CACHE", cache}});
  ASSERT_EQ(e2e::deliverSigned(port, kSecret, "issue_comment",
                               e2e::issueCommentDelivery(git.repoURL("acme/api"), 26, "@vorna go")),
            202);
  // The first job must be over before the next commit, or it could read 5 instead of 7.
  ASSERT_TRUE(bot->waitForLog("[job acme/api#26] done in")) << bot->log();
  ASSERT_TRUE(git.commitFiles("acme/api", "main", "main", {{".gitea/vorna.yaml", "max_turns: 5\n"}}))
      << git.error();
  ASSERT_EQ(e2e::deliverSigned(port, kSecret, "issue_comment",
                               e2e::issueCommentDelivery(git.repoURL("acme/api"), 27, "@vorna go")),
            202);
  ASSERT_TRUE(bot->waitForLog("[job acme/api#27] done in")) << bot->log();
  // A warning from the mirror would mean the jobs did not go through it cleanly, even if both
  // finished.
  EXPECT_EQ(bot->log().find("[mirror] warn"), std::string::npos) << bot->log();
  std::size_t mirrors = 0;
  for (const auto& e : fs::directory_iterator(cache))
    if (e.path().extension() == ".git") mirrors++;
  // Two jobs on one repository share a single mirror, so the second had to bring in the new commit
  // to see 5.
  EXPECT_EQ(mirrors, 1u) << "the clones did not come from a mirror";
  // The branch head is asked for after the second commit, so the line must name that commit and
  // not the one the first job read.
  EXPECT_NE(bot->log().find("[config acme/api] .gitea/vorna.yaml at main " +
                            git.branchHead("acme/api", "main").substr(0, 7) + ": max_turns 5\n"),
            std::string::npos)
      << bot->log();
  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(argAfter(runs[0], "--max-turns"), "7");
  EXPECT_EQ(argAfter(runs[1], "--max-turns"), "5");
}
