// Commands on Gitea through the real binary: "@vorna stop" against the fake
// Gitea, a real sshd as the origin, the fake agent and the real journal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <filesystem>

#include "child_process.h"
#include "delivery.h"
#include "fake_gitea.h"
#include "journal_file.h"
#include "repo_fixture.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

const std::string kSecret = "e2e-commands-secret";
const std::string kHTMLURL = "https://git.example.test/acme/api";
constexpr std::chrono::seconds kWait{60};

// A new comment `body` on issue #number of acme/api by `sender`.
std::string commentDelivery(const std::string& sshURL, int number, std::int64_t commentId,
                            const std::string& body, const std::string& sender) {
  const std::string issueURL = kHTMLURL + "/issues/" + std::to_string(number);
  return json::serialize(json::object{
      {"action", "created"},
      {"issue",
       {{"number", number}, {"body", "the issue"}, {"user", {{"login", "alice"}}}, {"html_url", issueURL}}},
      {"comment",
       {{"id", commentId},
        {"body", body},
        {"user", {{"login", sender}}},
        {"html_url", issueURL + "#issuecomment-" + std::to_string(commentId)}}},
      {"repository",
       {{"full_name", "acme/api"},
        {"name", "api"},
        {"default_branch", "main"},
        {"ssh_url", sshURL},
        {"html_url", kHTMLURL}}},
      {"sender", {{"login", sender}}}});
}

// What the agent leaves in the clone before it waits: one commit and an edit.
const char* const kAgentWork = R"(
echo 'committed by the agent' > committed.txt
git add committed.txt
git -c user.name=Agent -c user.email=agent@example.invalid commit -q -m 'agent: one change'
echo 'edited, not committed' >> README
)";

class CommandsE2E : public e2e::RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(gitea.ok()) << gitea.error();
  }

  void TearDown() override {
    writeFile(hold.path + "/go", "");
    for (const auto& run : agent.runs())
      if (!run.done) writeFile(run.dir + "/release", "");
  }

  // The service with alice allowed, saving unfinished work, a journal; the
  // agent works (kAgentWork) and then behaves as `mode`.
  void start(const std::string& mode, std::map<std::string, std::string> extra = {}) {
    port = freePort();
    std::map<std::string, std::string> env = serviceEnv(mode, kSecret, port, ws.path + "/root");
    env["VORNA_GITEA_URL"] = gitea.url();
    env["VORNA_GITEA_TOKEN"] = "e2e-commands-t0ken";
    env["VORNA_JOB_TIMEOUT"] = "90s";
    env["VORNA_ALLOWED_USERS"] = "alice";
    env["VORNA_SAVE_PARTIAL"] = "true";
    env["VORNA_STATE_DIR"] = state.path;
    env["FAKE_CLAUDE_TRAP_TERM"] = "1";
    env["HOME"] = home.path;
    writeFile(scripts.path + "/work.sh", std::string("set -eu\n") + kAgentWork);
    env["FAKE_CLAUDE_WORK"] = scripts.path + "/work.sh";
    for (auto& [k, v] : extra) env[k] = v;
    bot = std::make_unique<BotProcess>(env);
    ASSERT_TRUE(bot->waitForLog("vorna-bot listening on")) << bot->log();
  }

  // Every clone waits until the file "go" is in hold, after leaving "cloning" there.
  std::map<std::string, std::string> holdingClones() {
    writeFile(hold.path + "/ssh.sh", "#!/bin/sh\n: > '" + hold.path + "/cloning'\nwhile [ ! -e '" +
                                         hold.path + "/go' ]; do sleep 0.05; done\nexec " + git.sshCommand() +
                                         " \"$@\"\n");
    return {{"GIT_SSH_COMMAND", "sh " + hold.path + "/ssh.sh"}};
  }

  int comment(int number, std::int64_t id, const std::string& body, const std::string& sender = "alice") {
    return e2e::deliverSigned(port, kSecret, "issue_comment",
                              commentDelivery(git.repoURL("acme/api"), number, id, body, sender));
  }
  int summon(int number, std::int64_t id) { return comment(number, id, "@vorna please look", "alice"); }

  // The reactions posted on comment `id`, in order.
  std::vector<std::string> reactions(std::int64_t id) const {
    std::vector<std::string> out;
    for (const auto& r : gitea.requests())
      if (r.Method == "POST" &&
          r.Target == "/api/v1/repos/acme/api/issues/comments/" + std::to_string(id) + "/reactions")
        out.emplace_back(r.json().at("content").as_string());
    return out;
  }

  // Item #n's tracking comment as its last call left it.
  std::string trackingText(int n) const {
    for (std::int64_t id = 1000; id < 1100; id++)
      if (isTrackingOf(id, n)) return gitea.comment(id).value_or("");
    return "";
  }
  std::string trackingFirstLine(int n) const {
    const std::string text = trackingText(n);
    return text.substr(0, text.find('\n'));
  }

  // Whether comment `id` of the fake was made on item #n (the fake numbers its
  // comments in the order of the POSTs).
  bool isTrackingOf(std::int64_t id, int n) const {
    std::int64_t next = 1000;
    for (const auto& r : gitea.requests()) {
      if (r.Method != "POST" || !r.Target.ends_with("/comments")) continue;
      if (next == id) return r.Target == "/api/v1/repos/acme/api/issues/" + std::to_string(n) + "/comments";
      next++;
    }
    return false;
  }

  std::vector<e2e::JournalRow> rows() const {
    std::string error;
    auto out = e2e::journalRows(state.path + "/journal.sqlite3", error);
    EXPECT_EQ(error, "");
    return out;
  }

  std::string originBranches() const {
    return e2e::runProcess({"git", "--git-dir=" + git.repoPath("acme/api"), "for-each-ref",
                            "--format=%(refname:short)", "refs/heads"})
        .output;
  }

  bool waitLog(const std::string& needle, std::chrono::seconds t = kWait) {
    return bot->waitForLog(needle, t);
  }

  FakeGitea gitea;
  TempDir state, home, scripts, hold;
  int port = 0;
  std::unique_ptr<BotProcess> bot;  // last: stopped before what it talks to
};

enum class When { Waiting, Cloning, AgentRunning, AfterTheEnd, NoJob };

struct StopCase {
  const char* name;
  When when;
  bool allowed;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class StopE2E : public CommandsE2E, public ::testing::WithParamInterface<StopCase> {};

constexpr std::int64_t kStopComment = 900;

}  // namespace

TEST_P(StopE2E, EndStateReactionCommentAndBranch) {
  const StopCase& c = GetParam();
  const std::string sender = c.allowed ? "alice" : "bob";
  const std::string mode = c.when == When::AfterTheEnd ? "ok" : "wait-release";
  start(mode, c.when == When::Cloning ? holdingClones() : std::map<std::string, std::string>{});
  if (HasFatalFailure()) return;

  // The job the stop is about, on #12, where it should be when the stop comes.
  switch (c.when) {
    case When::Waiting:
      ASSERT_EQ(summon(7, 70), 202);
      ASSERT_TRUE(e2e::waitForAgentRuns(agent.recordDir(), 1));
      ASSERT_EQ(summon(12, 120), 202);
      ASSERT_TRUE(waitLog("[feedback] tracking comment on acme/api#12: 201")) << bot->log();
      break;
    case When::Cloning:
      ASSERT_EQ(summon(12, 120), 202);
      ASSERT_TRUE(e2e::waitUntil([&] { return fs::exists(hold.path + "/cloning"); }, kWait));
      break;
    case When::AgentRunning:
      ASSERT_EQ(summon(12, 120), 202);
      ASSERT_TRUE(e2e::waitForAgentRuns(agent.recordDir(), 1));
      ASSERT_TRUE(e2e::waitUntil([&] { return fs::exists(agent.runs().at(0).dir + "/worked"); }, kWait));
      break;
    case When::AfterTheEnd:
      ASSERT_EQ(summon(12, 120), 202);
      ASSERT_TRUE(waitLog("[job acme/api#12] done in ")) << bot->log();
      break;
    case When::NoJob:
      break;
  }
  const std::size_t runsBefore = agent.runs().size();

  ASSERT_EQ(comment(12, kStopComment, "@vorna stop", sender), 200);
  if (!c.allowed) {
    ASSERT_TRUE(
        waitLog("[skip] issue_comment(action=created) on acme/api by @bob \u2014 sender may not summon "
                "vorna\n"))
        << bot->log();
    // What was under way goes on to its end.
    writeFile(hold.path + "/go", "");
    for (const auto& run : agent.runs()) writeFile(run.dir + "/release", "");
    // The job after the clone, or after the one it waited for.
    const std::size_t later = c.when == When::Waiting ? 2 : c.when == When::Cloning ? 1 : 0;
    if (later != 0) {
      ASSERT_TRUE(e2e::waitForAgentRuns(agent.recordDir(), later));
      writeFile(agent.runs().at(later - 1).dir + "/release", "");
    }
    if (c.when != When::NoJob) {
      ASSERT_TRUE(waitLog("[job acme/api#12] done in ")) << bot->log();
    }
    EXPECT_EQ(bot->log().find("[command]"), std::string::npos) << bot->log();
    EXPECT_TRUE(reactions(kStopComment).empty());
    EXPECT_EQ(bot->log().find("stopped"), std::string::npos) << bot->log();
    return;
  }

  const std::string line = "[command] stop on acme/api#12 by @alice: ";
  switch (c.when) {
    case When::Waiting: {
      ASSERT_TRUE(waitLog(line + "stopping 1 waiting job\n")) << bot->log();
      ASSERT_TRUE(waitLog("[feedback] reaction +1 on acme/api#12 comment 900: 201")) << bot->log();
      ASSERT_TRUE(waitLog(": stopped: 200")) << bot->log();
      EXPECT_EQ(trackingFirstLine(12), "\u23f9\ufe0f Stopped by alice before it started");
      // The worker, once free, takes the next summons: the stopped job is gone.
      writeFile(agent.runs().at(0).dir + "/release", "");
      ASSERT_EQ(summon(9, 90), 202);
      ASSERT_TRUE(e2e::waitForAgentRuns(agent.recordDir(), 2));
      writeFile(agent.runs().at(1).dir + "/release", "");
      ASSERT_TRUE(waitLog("[job acme/api#9] done in ")) << bot->log();
      EXPECT_EQ(bot->log().find("[job acme/api#12] starting"), std::string::npos) << bot->log();
      break;
    }
    case When::Cloning:
    case When::AgentRunning: {
      ASSERT_TRUE(waitLog(line + "stopping job 1 (running ")) << bot->log();
      ASSERT_TRUE(waitLog("[job acme/api#12] stopped by @alice after ")) << bot->log();
      ASSERT_TRUE(waitLog(": stopped: 200")) << bot->log();
      ASSERT_TRUE(waitLog("[feedback] reaction +1 on acme/api#12 comment 900: 201")) << bot->log();
      EXPECT_TRUE(trackingFirstLine(12).starts_with("\u23f9\ufe0f Stopped by alice after "))
          << trackingFirstLine(12);
      if (c.when == When::Cloning) {
        EXPECT_TRUE(agent.runs().empty()) << "the agent started after the stop";
        EXPECT_EQ(originBranches(), "feature-x\nmain\n");
      } else {
        EXPECT_TRUE(fs::exists(agent.runs().at(0).dir + "/term")) << "the agent got no SIGTERM";
        const std::string branch = "vorna/wip/12-" + agent.runs().at(0).env.at("VORNA_JOB_ID");
        EXPECT_EQ(originBranches(), "feature-x\nmain\n" + branch + "\n");
        EXPECT_NE(bot->log().find("[job acme/api#12] unfinished work pushed to " + branch), std::string::npos)
            << bot->log();
        const std::string last = trackingText(12);
        EXPECT_NE(
            last.find("saved on the branch [`" + branch + "`](" + kHTMLURL + "/src/branch/" + branch + ")"),
            std::string::npos)
            << last;
      }
      break;
    }
    case When::AfterTheEnd:
    case When::NoJob:
      ASSERT_TRUE(waitLog(line + "nothing to stop\n")) << bot->log();
      ASSERT_TRUE(waitLog("[feedback] reaction confused on acme/api#12 comment 900: 201")) << bot->log();
      break;
  }
  EXPECT_EQ(agent.runs().size(), runsBefore + (c.when == When::Waiting ? 1 : 0)) << "the stop started a job";
  std::string states;
  for (const auto& row : rows())
    if (row.number == 12) states += row.state + " ";
  const char* want = c.when == When::AfterTheEnd ? "done " : c.when == When::NoJob ? "" : "stopped ";
  EXPECT_EQ(states, want);
}

INSTANTIATE_TEST_SUITE_P(Commands, StopE2E,
                         ::testing::Values(StopCase{"WaitingAllowed", When::Waiting, true},
                                           StopCase{"WaitingNotAllowed", When::Waiting, false},
                                           StopCase{"CloningAllowed", When::Cloning, true},
                                           StopCase{"CloningNotAllowed", When::Cloning, false},
                                           StopCase{"AgentRunningAllowed", When::AgentRunning, true},
                                           StopCase{"AgentRunningNotAllowed", When::AgentRunning, false},
                                           StopCase{"AfterTheEndAllowed", When::AfterTheEnd, true},
                                           StopCase{"AfterTheEndNotAllowed", When::AfterTheEnd, false},
                                           StopCase{"NoJobAllowed", When::NoJob, true},
                                           StopCase{"NoJobNotAllowed", When::NoJob, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandsE2E, AWaitingJobStoppedBeforeARestartIsNotResumed) {
  start("wait-release");
  ASSERT_EQ(summon(7, 70), 202);
  ASSERT_TRUE(e2e::waitForAgentRuns(agent.recordDir(), 1));
  ASSERT_EQ(summon(12, 120), 202);
  ASSERT_EQ(comment(12, kStopComment, "@vorna cancel"), 200);
  ASSERT_TRUE(waitLog("[command] stop on acme/api#12 by @alice: stopping 1 waiting job\n")) << bot->log();
  ::kill(bot->pid(), SIGTERM);
  ASSERT_TRUE(bot->waitExit(kWait).has_value());
  start("ok");
  ASSERT_EQ(summon(9, 90), 202);
  ASSERT_TRUE(waitLog("[job acme/api#9] done in ")) << bot->log();
  EXPECT_EQ(bot->log().find("acme/api#12"), std::string::npos) << bot->log();
  // The job's end is logged before its row is written: wait for the row.
  std::string states;
  e2e::waitUntil(
      [&] {
        states.clear();
        for (const auto& row : rows()) states += "#" + std::to_string(row.number) + " " + row.state + "\n";
        return states == "#7 interrupted\n#12 stopped\n#9 done\n";
      },
      kWait);
  EXPECT_EQ(states, "#7 interrupted\n#12 stopped\n#9 done\n");
}

namespace {

// Each job's id, reason and retry_of ("-" for none), a line each.
std::string retryColumns(const std::string& file) {
  std::string out;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT id, reason, coalesce(retry_of, '-') FROM jobs ORDER BY id", -1, &st,
                         nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW)
      out += std::to_string(sqlite3_column_int64(st, 0)) + " " +
             reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + " " +
             reinterpret_cast<const char*>(sqlite3_column_text(st, 2)) + "\n";
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The prompt a run of the fake agent was given.
std::string promptOf(const e2e::AgentRun& run) {
  for (std::size_t i = 0; i + 1 < run.args.size(); i++)
    if (run.args[i] == "-p") return run.args[i + 1];
  return "";
}

}  // namespace

TEST_F(CommandsE2E, ARetryRunsTheFailedJobsDeliveryAgainAndItsPromptNamesTheFailure) {
  start("fail");
  ASSERT_EQ(summon(12, 120), 202);
  ASSERT_TRUE(waitLog("[job acme/api#12] FAILED after ")) << bot->log();
  ASSERT_EQ(comment(12, 121, "@VORNA retry", "alice"), 200);
  ASSERT_TRUE(waitLog("[command] retry on acme/api#12 by @alice: job 2 queued, a retry of job 1 (failed)\n"))
      << bot->log();
  ASSERT_TRUE(waitLog("[job acme/api#12] starting (event=issue_comment reason=retry)")) << bot->log();
  ASSERT_TRUE(bot->waitForLogCount("[job acme/api#12] FAILED after ", 2, kWait)) << bot->log();
  ASSERT_TRUE(waitLog("[feedback] reaction +1 on acme/api#12 comment 121: 201")) << bot->log();
  const auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 2u);
  const std::string first = promptOf(runs[0]), again = promptOf(runs[1]);
  EXPECT_EQ(first.find("# A retry"), std::string::npos);
  EXPECT_NE(again.find("# A retry\nThis job runs again the request of job 1, which ended failed. It failed "
                       "with:\n\n```\nclaude: exit status 1\n```\n"),
            std::string::npos)
      << again;
  // The same delivery: the request's text and its summoner.
  EXPECT_NE(again.find("@vorna please look"), std::string::npos) << again;
  EXPECT_NE(again.find("- Triggered by: @alice"), std::string::npos) << again;
  // The job's end is logged before its row is written: wait for the row.
  std::string states;
  e2e::waitUntil(
      [&] {
        states.clear();
        for (const auto& row : rows()) states += row.state + " ";
        return states == "failed failed ";
      },
      kWait);
  EXPECT_EQ(states, "failed failed ");
  EXPECT_EQ(retryColumns(state.path + "/journal.sqlite3"), "1 mention -\n2 retry 1\n");
}

TEST_F(CommandsE2E, NothingToRetryIsConfusedAndALine) {
  start("ok", {{"VORNA_RETRY_DAYS", "0"}});
  // Done, and failed with its delivery not kept: neither can be retried.
  ASSERT_EQ(summon(12, 120), 202);
  ASSERT_TRUE(waitLog("[job acme/api#12] done in ")) << bot->log();
  ASSERT_EQ(comment(12, 121, "@vorna retry"), 200);
  ASSERT_TRUE(waitLog("[command] retry on acme/api#12 by @alice: nothing to retry\n")) << bot->log();
  ASSERT_TRUE(waitLog("[feedback] reaction confused on acme/api#12 comment 121: 201")) << bot->log();
  ASSERT_EQ(comment(13, 131, "@vorna retry"), 200);
  ASSERT_TRUE(waitLog("[command] retry on acme/api#13 by @alice: nothing to retry\n")) << bot->log();
  ASSERT_EQ(comment(13, 132, "@vorna retry", "bob"), 200);
  ASSERT_TRUE(
      waitLog("[skip] issue_comment(action=created) on acme/api by @bob \u2014 sender may not summon "
              "vorna\n"))
      << bot->log();
  EXPECT_EQ(agent.runs().size(), 1u);
}

namespace {

// Gitea's label_updated on issue #12 (the fixture: labels bug, id 31, and Vorna,
// id 42), cloned from the test's origin; `extra` another label besides.
std::string labelDelivery(const std::string& sshURL, const std::string& extra = "") {
  json::value v = json::parse(readFile(std::string(VORNA_FIXTURES_DIR) + "/gitea/issues-label_updated.json"));
  json::object& o = v.as_object();
  o["repository"].as_object()["ssh_url"] = sshURL;
  if (!extra.empty())
    o["issue"].as_object()["labels"].as_array().push_back(json::object{{"id", 77}, {"name", extra}});
  return json::serialize(v);
}

}  // namespace

TEST_F(CommandsE2E, ALabelIsOneJobAndOneRemovalAndAFurtherChangeWhileItRunsIsSkipped) {
  gitea.setOverride([](const RecordedRequest& r) -> std::optional<FakeAnswer> {
    if (r.Target.find("/labels") != std::string::npos)
      return r.Method == "DELETE" ? FakeAnswer{204, ""} : FakeAnswer{200, "[]"};
    return std::nullopt;
  });
  start("wait-release", {{"VORNA_TRIGGER_LABEL", "vorna"}, {"VORNA_LABEL_FAILED", "vorna-failed"}});
  ASSERT_EQ(e2e::deliverSigned(port, kSecret, "issues", labelDelivery(git.repoURL("acme/api"))), 202);
  ASSERT_TRUE(waitLog("[queue] issues on acme/api#12 \u2014 reason=labeled (by @alice)")) << bot->log();
  ASSERT_TRUE(e2e::waitForAgentRuns(agent.recordDir(), 1));
  ASSERT_TRUE(waitLog("[feedback] label removal 42 on acme/api#12: 204")) << bot->log();
  // Another label put on while the job runs: the delivery still carries the trigger label.
  ASSERT_EQ(e2e::deliverSigned(port, kSecret, "issues", labelDelivery(git.repoURL("acme/api"), "urgent")),
            200);
  ASSERT_TRUE(
      waitLog("[skip] issues(action=label_updated) on acme/api by @alice \u2014 a labeled job is already "
              "queued\n"))
      << bot->log();
  writeFile(agent.runs().at(0).dir + "/release", "");
  ASSERT_TRUE(waitLog("[job acme/api#12] done in ")) << bot->log();
  std::vector<std::string> labelCalls;
  for (const auto& r : gitea.requests())
    if (r.Target.find("/labels") != std::string::npos) labelCalls.push_back(r.Method + " " + r.Target);
  EXPECT_EQ(labelCalls, (std::vector<std::string>{"DELETE /api/v1/repos/acme/api/issues/12/labels/42"}));
  EXPECT_EQ(agent.runs().size(), 1u);
  EXPECT_NE(promptOf(agent.runs()[0]).find("Refreshing the token from two requests at once"),
            std::string::npos);
}

TEST_F(CommandsE2E, AFailedJobGetsTheFailureLabel) {
  gitea.setOverride([](const RecordedRequest& r) -> std::optional<FakeAnswer> {
    if (r.Target.find("/labels") != std::string::npos)
      return r.Method == "DELETE" ? FakeAnswer{204, ""} : FakeAnswer{200, "[]"};
    return std::nullopt;
  });
  start("fail", {{"VORNA_LABEL_FAILED", "vorna-failed"}});
  ASSERT_EQ(summon(12, 120), 202);
  ASSERT_TRUE(waitLog("[job acme/api#12] FAILED after ")) << bot->log();
  ASSERT_TRUE(waitLog("[feedback] failure label on acme/api#12: 200")) << bot->log();
  std::vector<std::string> added;
  for (const auto& r : gitea.requests())
    if (r.Method == "POST" && r.Target == "/api/v1/repos/acme/api/issues/12/labels") added.push_back(r.Body);
  EXPECT_EQ(added, (std::vector<std::string>{R"({"labels":["vorna-failed"]})"}));
}

namespace {

// Gitea's new pull request #14 mentioning vorna, from branch feature-x of the test's origin.
// alice opened it; `more` is added to its text.
std::string pullRequestDelivery(const std::string& sshURL, const std::string& more = "") {
  json::value v = json::parse(readFile(std::string(VORNA_FIXTURES_DIR) + "/gitea/pull_request-opened.json"));
  json::object& o = v.as_object();
  o["repository"].as_object()["ssh_url"] = sshURL;
  o["sender"].as_object()["login"] = "alice";
  json::object& pr = o["pull_request"].as_object();
  pr["head"].as_object()["ref"] = "feature-x";
  pr["body"] = std::string(pr["body"].as_string()) + more;
  return json::serialize(v);
}

// The commit statuses posted, in order: "STATE SHA DESCRIPTION".
std::vector<std::string> statuses(const FakeGitea& gitea) {
  std::vector<std::string> out;
  const std::string prefix = "/api/v1/repos/acme/api/statuses/";
  for (const auto& r : gitea.requests())
    if (r.Method == "POST" && r.Target.starts_with(prefix)) {
      const json::value v = r.json();
      const json::object& b = v.as_object();
      out.push_back(std::string(b.at("state").as_string()) + " " + r.Target.substr(prefix.size()) + " " +
                    std::string(b.at("description").as_string()) + " [" +
                    std::string(b.at("context").as_string()) + "]");
    }
  return out;
}

}  // namespace

TEST_F(CommandsE2E, CommitStatusPendingOnTheHeadThenTheEndOnTheMovedHeadAndTheFirst) {
  gitea.setOverride([](const RecordedRequest& r) -> std::optional<FakeAnswer> {
    if (r.Target.find("/statuses/") != std::string::npos) return FakeAnswer{201, "{}"};
    return std::nullopt;
  });
  writeFile(scripts.path + "/push.sh",
            "set -eu\necho moved > moved.txt\ngit add moved.txt\n"
            "git -c user.name=Agent -c user.email=agent@example.invalid commit -q -m moved\n"
            "git push -q origin HEAD:feature-x\n");
  const std::string first = git.branchHead("acme/api", "feature-x");
  start("ok", {{"VORNA_COMMIT_STATUS", "true"}, {"FAKE_CLAUDE_WORK", scripts.path + "/push.sh"}});
  ASSERT_EQ(e2e::deliverSigned(port, kSecret, "pull_request", pullRequestDelivery(git.repoURL("acme/api"))),
            202);
  ASSERT_TRUE(waitLog("[job acme/api#14] done in ")) << bot->log();
  const std::string moved = git.branchHead("acme/api", "feature-x");
  ASSERT_NE(moved, first);
  ASSERT_TRUE(bot->waitForLogCount("[feedback] commit status ", 3)) << bot->log();
  EXPECT_NE(
      bot->log().find("[feedback] commit status pending on acme/api@" + first.substr(0, 7) + " (vorna): 201"),
      std::string::npos)
      << bot->log();
  EXPECT_EQ(statuses(gitea),
            (std::vector<std::string>{"pending " + first + " vorna is working (job 1) [vorna]",
                                      "success " + moved + " vorna finished (job 1) [vorna]",
                                      "success " + first + " vorna finished (job 1) [vorna]"}));
}

TEST_F(CommandsE2E, CommitStatusWarningOnAStopAnd403LeavesTheJobAlone) {
  int refused = 0;
  gitea.setOverride([&refused](const RecordedRequest& r) -> std::optional<FakeAnswer> {
    if (r.Target.find("/statuses/") == std::string::npos) return std::nullopt;
    // The first job's statuses are taken; from the second job on the token lacks the scope.
    const json::value v = r.json();
    if (v.as_object().at("description").as_string().find("(job 1)") != std::string::npos)
      return FakeAnswer{201, "{}"};
    refused++;
    return FakeAnswer{
        403, R"({"message":"token does not have at least one of required scope(s): [write:repository]"})"};
  });
  const std::string first = git.branchHead("acme/api", "feature-x");
  start("wait-release", {{"VORNA_COMMIT_STATUS", "true"}, {"VORNA_STATUS_CONTEXT", "ci/vorna"}});
  ASSERT_EQ(e2e::deliverSigned(port, kSecret, "pull_request", pullRequestDelivery(git.repoURL("acme/api"))),
            202);
  ASSERT_TRUE(e2e::waitForAgentRuns(agent.recordDir(), 1));
  ASSERT_EQ(comment(14, kStopComment, "@vorna stop"), 200);
  ASSERT_TRUE(waitLog("[job acme/api#14] stopped by @alice after ")) << bot->log();
  ASSERT_TRUE(bot->waitForLogCount("[feedback] commit status ", 2)) << bot->log();
  EXPECT_EQ(statuses(gitea), (std::vector<std::string>{
                                 "pending " + first + " vorna is working (job 1) [ci/vorna]",
                                 "warning " + first + " vorna was stopped by alice (job 1) [ci/vorna]"}));
  // The second job: one 403, one warning, and no status call more; the job itself goes on.
  ASSERT_EQ(e2e::deliverSigned(port, kSecret, "pull_request",
                               pullRequestDelivery(git.repoURL("acme/api"), "\n\nAgain, please.")),
            202);
  ASSERT_TRUE(e2e::waitForAgentRuns(agent.recordDir(), 2));
  ASSERT_TRUE(waitLog("paused for an hour: the token needs the scope write:repository")) << bot->log();
  writeFile(agent.runs().at(1).dir + "/release", "");
  ASSERT_TRUE(waitLog("[job acme/api#14] done in ")) << bot->log();
  ASSERT_TRUE(gitea.waitForRequests(gitea.requests().size()));
  ASSERT_TRUE(bot->waitForLogCount("[job acme/api#14] done in ", 1));
  EXPECT_EQ(refused, 1) << bot->log();
  EXPECT_EQ(occurrences(bot->log(), "write:repository"), 2u) << "the 403's line and the one warning";
}
