// Commands on Gitea through the real binary: "@vorna stop" against the fake
// Gitea, a real sshd as the origin, the fake agent and the real journal.
#include <gtest/gtest.h>
#include <signal.h>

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
