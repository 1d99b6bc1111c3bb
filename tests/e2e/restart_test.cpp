// The journal and the stop through the real binary: a service killed with
// SIGKILL or stopped with SIGTERM, started again on the same state directory,
// runs what was waiting in order and nothing twice; replays are skipped; a
// journal that cannot be written refuses with 503.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "child_process.h"
#include "delivery.h"
#include "fake_agent.h"
#include "fake_gitea.h"
#include "git_server.h"
#include "journal_file.h"
#include "repo_fixture.h"
#include "support.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kSecret = "restart-secret";

// The issue number a run of the agent was woken for.
int itemOf(const e2e::AgentRun& run) {
  std::smatch m;
  if (run.args.size() < 2 || !std::regex_search(run.args[1], m, std::regex(R"(on issue #(\d+))"))) return 0;
  return std::stoi(m[1]);
}

std::vector<int> itemsRun(const e2e::FakeAgent& agent) {
  std::vector<int> items;
  for (const auto& run : agent.runs()) items.push_back(itemOf(run));
  return items;
}

class RestartTest : public e2e::RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    if (HasFatalFailure()) return;
    stateDir = ws.path + "/state";
  }

  void TearDown() override {
    // An agent left by a killed service: let it end.
    for (const auto& run : agent.runs())
      if (!run.done) writeFile(run.dir + "/release", "");
  }

  // Starts the service on the state directory (none when `journal` is false),
  // with feedback on Gitea when there is a fake one.
  void start(const std::string& mode, bool journal = true) {
    port = freePort();
    std::map<std::string, std::string> env = serviceEnv(mode, kSecret, port, ws.path + "/root");
    if (journal) env["VORNA_STATE_DIR"] = stateDir;
    if (gitea) {
      env["VORNA_GITEA_URL"] = gitea->url();
      env["VORNA_GITEA_TOKEN"] = "restart-token";
    }
    for (const auto& [k, v] : extraEnv) env[k] = v;
    bot = std::make_unique<BotProcess>(env);
    ASSERT_TRUE(bot->waitForLog("vorna-bot listening on")) << bot->log();
  }

  std::string summons(int number) {
    return e2e::issueCommentDelivery(git.repoURL("acme/api"), number, "@vorna please look");
  }
  int deliver(const std::string& body) { return e2e::deliverSigned(port, kSecret, "issue_comment", body); }

  std::vector<e2e::JournalRow> rows() {
    std::string error;
    auto r = e2e::journalRows(stateDir + "/journal.sqlite3", error);
    EXPECT_EQ(error, "");
    return r;
  }

  // Three summonses, the first one's agent running and waiting, two jobs waiting.
  void threeQueuedBehindAWaitingAgent() {
    start("wait-release");
    for (int n : {1, 2, 3}) ASSERT_EQ(deliver(summons(n)), 202);
    ASSERT_TRUE(agent.waitForRuns(1)) << bot->log();
    ASSERT_EQ(agent.runs().size(), 1u);
  }

  std::string journalFile() const { return stateDir + "/journal.sqlite3"; }

  std::string stateDir;
  int port = 0;
  std::unique_ptr<FakeGitea> gitea;
  std::map<std::string, std::string> extraEnv;  // for every start
  std::unique_ptr<BotProcess> bot;              // last: stopped before what it talks to
};

}  // namespace

TEST_F(RestartTest, AfterAKillTheWaitingJobsRunInOrderAndTheRunningOneIsInterrupted) {
  threeQueuedBehindAWaitingAgent();
  ASSERT_EQ(::kill(bot->pid(), SIGKILL), 0);
  ASSERT_TRUE(bot->waitExit());

  start("ok");
  ASSERT_TRUE(bot->waitForLog("[job acme/api#3] done in", 60s)) << bot->log();
  const std::string log = bot->log();
  EXPECT_NE(log.find("job journal " + journalFile() + ": 2 jobs resumed, 1 interrupted\n"), std::string::npos)
      << log;
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(\[journal\] job 1 interrupted: issue_comment on acme/api#1 )"
                                        R"(by @alice was running when vorna-bot ended \(started [^)]+\); )"
                                        R"(it is not run again\n)")))
      << log;
  EXPECT_LT(log.find("[job acme/api#2] done in"), log.find("[job acme/api#3] starting")) << log;
  // Each item's agent ran once: #1 only before the kill.
  EXPECT_EQ(itemsRun(agent), (std::vector<int>{1, 2, 3}));

  ASSERT_EQ(::kill(bot->pid(), SIGTERM), 0);
  ASSERT_EQ(bot->waitExit(), 0) << bot->log();
  const auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].state, "interrupted");
  EXPECT_EQ(r[1].state, "done");
  EXPECT_EQ(r[2].state, "done");
}

TEST_F(RestartTest, SigtermEndsTheAgentsGroupRecordsItInterruptedAndExitsZero) {
  struct Case {
    bool journal;
    std::string line;
  };
  const Case cases[] = {
      {true, "stopping on SIGTERM: 1 running job interrupted, 2 waiting jobs kept in the journal\n"},
      {false, "stopping on SIGTERM: 1 running job interrupted, 2 waiting jobs lost\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal ? "with the journal" : "without");
    const std::size_t before = agent.runs().size();
    start("wait-release", c.journal);
    for (int n : {1, 2, 3})
      ASSERT_EQ(deliver(e2e::issueCommentDelivery(git.repoURL("acme/api"), n,
                                                  "@vorna look " + std::to_string(c.journal))),
                202);
    ASSERT_TRUE(agent.waitForRuns(before + 1)) << bot->log();
    const e2e::AgentRun run = agent.runs().back();
    ASSERT_GT(run.pid, 0);
    ASSERT_EQ(::kill(bot->pid(), SIGTERM), 0);
    ASSERT_EQ(bot->waitExit(30s), 0) << bot->log();
    EXPECT_NE(bot->log().find(c.line), std::string::npos) << bot->log();
    // The agent and everything it started are gone, and so is whatever else the service started.
    EXPECT_TRUE(e2e::waitUntil([&] { return e2e::livingInGroup(run.pid).empty(); }, 10s));
    EXPECT_TRUE(e2e::waitUntil(
        [&] { return e2e::livingWithEnvironment("FAKE_CLAUDE_DIR=" + agent.recordDir()).empty(); }, 10s));
    EXPECT_FALSE(agent.runs().back().done);
  }
  const auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].state, "interrupted");
  EXPECT_EQ(r[1].state, "waiting");
  EXPECT_EQ(r[2].state, "waiting");

  // Started again: the stop recorded its interruption, so nothing is found running.
  start("ok");
  ASSERT_TRUE(bot->waitForLog("[job acme/api#3] done in", 60s)) << bot->log();
  EXPECT_NE(bot->log().find("job journal " + journalFile() + ": 2 jobs resumed, 0 interrupted\n"),
            std::string::npos)
      << bot->log();
  EXPECT_EQ(itemsRun(agent), (std::vector<int>{1, 1, 2, 3}));
}

TEST_F(RestartTest, AReplayIsSkippedAndOnlySummonsesAreWritten) {
  start("ok");
  const std::string body = summons(4);
  const std::string quiet = e2e::issueCommentDelivery(git.repoURL("acme/api"), 5, "thanks, all good");
  ASSERT_EQ(deliver(quiet), 200);
  ASSERT_EQ(deliver(body), 202);
  ASSERT_TRUE(bot->waitForLog("[job acme/api#4] done in", 60s)) << bot->log();
  // Gitea's Replay button: the same bytes under a new delivery id.
  EXPECT_EQ(deliver(body), 200);
  EXPECT_EQ(deliver(quiet), 200);
  // The log is written by the service's own writer: wait for the line to land.
  EXPECT_TRUE(bot->waitForLog("(a replay)\n")) << bot->log();
  EXPECT_TRUE(std::regex_search(
      bot->log(), std::regex(R"(\[skip\] issue_comment\(action=created\) on acme/api by @alice — )"
                             R"(already accepted at \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \(a replay\)\n)")))
      << bot->log();
  ASSERT_EQ(::kill(bot->pid(), SIGTERM), 0);
  ASSERT_EQ(bot->waitExit(), 0) << bot->log();
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].number, 4);
  EXPECT_EQ(r[0].state, "done");
  EXPECT_EQ(agent.runs().size(), 1u);
}

TEST_F(RestartTest, AFullDiskAtAcceptAnswers503) {
  const auto impossible = onTmpfs("1m", [&](const std::string& dir, const Remount&) {
    stateDir = dir + "/state";
    start("ok");
    const std::string filler = dir + "/filler";
    ASSERT_TRUE(fillFileSystem(filler)) << filler;
    // Longer than what the write-ahead log has room for already.
    const std::string body =
        e2e::issueCommentDelivery(git.repoURL("acme/api"), 6, "@vorna " + std::string(64 * 1024, 'x'));
    EXPECT_EQ(deliver(body), 503);
    EXPECT_TRUE(bot->waitForLog("[queue] NOT RECORDED \u2014 refusing issue_comment on acme/api#6: journal " +
                                journalFile() + ": accept: database or disk is full\n"))
        << bot->log();
    ::unlink(filler.c_str());
    EXPECT_EQ(deliver(body), 202);
    ASSERT_TRUE(bot->waitForLog("[job acme/api#6] done in", 60s)) << bot->log();
    ASSERT_EQ(::kill(bot->pid(), SIGTERM), 0);
    EXPECT_EQ(bot->waitExit(), 0) << bot->log();
    EXPECT_EQ(agent.runs().size(), 1u);
  });
  if (impossible) GTEST_SKIP() << "needs a tmpfs in a private mount namespace: " << *impossible;
}

TEST_F(RestartTest, AnUnusableJournalIsFatalBeforeListening) {
  ASSERT_TRUE(std::filesystem::create_directories(stateDir));
  writeFile(journalFile(), std::string(8192, 'x'));
  std::map<std::string, std::string> env = agent.env("ok");
  env["VORNA_WEBHOOK_SECRET"] = kSecret;
  env["VORNA_LISTEN"] = "127.0.0.1:" + std::to_string(freePort());
  env["VORNA_STATE_DIR"] = stateDir;
  BotProcess bad(env);
  ASSERT_EQ(bad.waitExit(), 1) << bad.log();
  const std::vector<std::string> logged = lines(bad.log());
  ASSERT_EQ(logged.size(), 1u) << bad.log();
  EXPECT_EQ(withoutHeader(logged[0]), "journal " + journalFile() + ": file is not a database");
  EXPECT_EQ(readFile(journalFile()), std::string(8192, 'x'));
}

TEST_F(RestartTest, WithFeedbackEachInterruptedJobGetsTheInterruptedCommentAndNoFailureComment) {
  // Without tracking comments (tracking_test.cpp has the restart with them).
  extraEnv["VORNA_PROGRESS_COMMENT"] = "false";
  gitea = std::make_unique<FakeGitea>();
  ASSERT_TRUE(gitea->ok()) << gitea->error();
  start("wait-release");
  for (int n : {1, 2}) ASSERT_EQ(deliver(summons(n)), 202);
  ASSERT_TRUE(agent.waitForRuns(1)) << bot->log();
  // #1 is found interrupted after a kill...
  ASSERT_EQ(::kill(bot->pid(), SIGKILL), 0);
  ASSERT_TRUE(bot->waitExit());
  start("wait-release");
  EXPECT_TRUE(bot->waitForLog("[feedback] interrupted comment on acme/api#1: 201")) << bot->log();
  // ... and #2 is cut short by the stop: its comment is made before the service exits.
  ASSERT_TRUE(agent.waitForRuns(2)) << bot->log();
  ASSERT_EQ(::kill(bot->pid(), SIGTERM), 0);
  ASSERT_EQ(bot->waitExit(30s), 0) << bot->log();
  const std::string log = bot->log();
  // Queued as the job ended, made before the service exited.
  ASSERT_NE(log.find("stopping on SIGTERM: 1 running job interrupted, 0 waiting jobs kept in the journal\n"),
            std::string::npos)
      << log;
  ASSERT_NE(log.find("[job acme/api#2] interrupted after "), std::string::npos) << log;
  EXPECT_LT(log.find("[job acme/api#2] interrupted after "),
            log.find("[feedback] interrupted comment on acme/api#2: 201"))
      << log;
  for (int n : {1, 2}) {
    std::vector<std::string> comments;
    for (const auto& r : gitea->requests())
      if (r.Method == "POST" &&
          r.Target == "/api/v1/repos/acme/api/issues/" + std::to_string(n) + "/comments")
        comments.push_back(std::string(r.json().at("body").as_string()));
    ASSERT_EQ(comments.size(), 1u) << "issue #" << n;
    EXPECT_NE(comments[0].find("vorna was interrupted"), std::string::npos) << comments[0];
  }
  EXPECT_EQ(log.find("failure comment"), std::string::npos) << log;
}

namespace {

int modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Every column of the jobs given, as new waiting rows: copies that verify.
std::string copyRows(const std::string& ids) {
  return "INSERT INTO jobs (state, accepted_at, event_type, body, signature, body_sha256, repository, "
         "number, "
         "reason, sender, title, branch, html_url) SELECT 'waiting', accepted_at, event_type, body, "
         "signature, "
         "body_sha256, repository, number, reason, sender, title, branch, html_url FROM jobs WHERE id IN (" +
         ids + ") ORDER BY id";
}

}  // namespace

TEST_F(RestartTest, CopiedWaitingRowsAreRefusedAsReplaysAndEachSummonsRunsOnce) {
  threeQueuedBehindAWaitingAgent();
  ASSERT_EQ(::kill(bot->pid(), SIGKILL), 0);
  ASSERT_TRUE(bot->waitExit());
  ASSERT_EQ(e2e::journalExec(journalFile(), copyRows("2, 3")), "");  // jobs 4 and 5

  start("ok");
  ASSERT_TRUE(
      bot->waitForLog("[journal] 2 jobs not resumed, marked failed: a replay of job 2 (job 4); a replay of "
                      "job 3 (job 5)\n"))
      << bot->log();
  ASSERT_TRUE(bot->waitForLogCount("] done in", 2, 60s)) << bot->log();
  ASSERT_EQ(::kill(bot->pid(), SIGTERM), 0);
  ASSERT_EQ(bot->waitExit(30s), 0) << bot->log();
  EXPECT_EQ(itemsRun(agent), (std::vector<int>{1, 2, 3}));
  std::vector<std::string> states;
  for (const auto& r : rows()) states.push_back(r.state);
  EXPECT_EQ(states, (std::vector<std::string>{"interrupted", "done", "done", "failed", "failed"}));
}

TEST_F(RestartTest, ARunningRowThatNoLongerMatchesItsDeliveryGetsNoInterruptedComment) {
  // The interrupted comment, without tracking comments.
  extraEnv["VORNA_PROGRESS_COMMENT"] = "false";
  gitea = std::make_unique<FakeGitea>();
  ASSERT_TRUE(gitea->ok()) << gitea->error();
  start("wait-release");
  ASSERT_EQ(deliver(summons(1)), 202);
  ASSERT_TRUE(agent.waitForRuns(1)) << bot->log();
  ASSERT_EQ(::kill(bot->pid(), SIGKILL), 0);
  ASSERT_TRUE(bot->waitExit());
  // The row now names another item than its signed delivery does.
  ASSERT_EQ(e2e::journalExec(journalFile(), "UPDATE jobs SET number = 7 WHERE state = 'running'"), "");

  start("ok");
  EXPECT_TRUE(
      bot->waitForLog("; not reported on Gitea: its item is acme/api#7, its delivery names acme/api#1\n"))
      << bot->log();
  // Feedback is made in order: once #2's job is reported, an interrupted
  // comment queued at start-up would have been made before it.
  ASSERT_EQ(deliver(summons(2)), 202);
  ASSERT_TRUE(bot->waitForLog("[job acme/api#2] done in", 60s)) << bot->log();
  ASSERT_TRUE(bot->waitForLog("[feedback] reaction eyes on acme/api#2")) << bot->log();
  ASSERT_EQ(::kill(bot->pid(), SIGTERM), 0);
  ASSERT_EQ(bot->waitExit(30s), 0) << bot->log();
  ASSERT_FALSE(gitea->requests().empty());
  for (const auto& r : gitea->requests())
    EXPECT_FALSE(r.Method == "POST" && r.Target.ends_with("/comments")) << r.Method << " " << r.Target;
}

TEST_F(RestartTest, ASymlinkedJournalIsFatalNamingTheFile) {
  // A real journal elsewhere, the state directory's name pointing at it.
  const std::string elsewhere = ws.path + "/elsewhere";
  stateDir = elsewhere;
  start("ok");
  ASSERT_EQ(::kill(bot->pid(), SIGTERM), 0);
  ASSERT_EQ(bot->waitExit(30s), 0) << bot->log();
  stateDir = ws.path + "/state";
  ASSERT_TRUE(std::filesystem::create_directories(stateDir));
  ASSERT_EQ(::symlink((elsewhere + "/journal.sqlite3").c_str(), journalFile().c_str()), 0);

  std::map<std::string, std::string> env = serviceEnv("ok", kSecret, freePort(), ws.path + "/root");
  env["VORNA_STATE_DIR"] = stateDir;
  BotProcess bad(env);
  ASSERT_EQ(bad.waitExit(), 1) << bad.log();
  const std::vector<std::string> logged = lines(bad.log());
  ASSERT_EQ(logged.size(), 1u) << bad.log();
  EXPECT_EQ(withoutHeader(logged[0]),
            "journal " + journalFile() + ": " + journalFile() +
                " is a symbolic link; the journal and its -wal and -shm files must be "
                "regular files in " +
                stateDir);
}

TEST_F(RestartTest, UnderUmask022ItsDirectoriesAre0700AndItsJournalFiles0600) {
  const mode_t old = ::umask(022);
  port = freePort();
  std::map<std::string, std::string> env = serviceEnv("ok", kSecret, port, ws.path + "/root");
  env["VORNA_STATE_DIR"] = stateDir;
  env["VORNA_REPO_CACHE"] = ws.path + "/mirrors";
  bot = std::make_unique<BotProcess>(env);
  ::umask(old);
  ASSERT_TRUE(bot->waitForLog("vorna-bot listening on")) << bot->log();
  ASSERT_EQ(deliver(summons(1)), 202);
  ASSERT_TRUE(bot->waitForLog("[job acme/api#1] done in", 60s)) << bot->log();
  for (const std::string& dir : {stateDir, ws.path + "/mirrors", ws.path + "/root"})
    EXPECT_EQ(modeOf(dir), 0700) << dir;
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(journalFile() + suffix), 0600) << suffix;
  ASSERT_EQ(::kill(bot->pid(), SIGTERM), 0);
  EXPECT_EQ(bot->waitExit(30s), 0) << bot->log();
}

TEST_F(RestartTest, AJournalDeletedWhileRunningRefusesSummonsesWith503) {
  start("ok");
  ASSERT_EQ(deliver(summons(1)), 202);
  ASSERT_EQ(::unlink(journalFile().c_str()), 0);
  EXPECT_EQ(deliver(summons(2)), 503);
  EXPECT_TRUE(bot->waitForLog("[queue] NOT RECORDED \u2014 refusing issue_comment on acme/api#2: journal " +
                              journalFile() + ": accept: the file was deleted while in use\n"))
      << bot->log();
  ASSERT_TRUE(bot->waitForLog("[job acme/api#1] done in", 60s)) << bot->log();
  ASSERT_EQ(::kill(bot->pid(), SIGTERM), 0);
  EXPECT_EQ(bot->waitExit(30s), 0) << bot->log();
  EXPECT_EQ(itemsRun(agent), (std::vector<int>{1}));
}
