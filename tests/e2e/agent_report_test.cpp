// The real agent CLI (the npm package, installed by scripts/test) against the
// stand-in model API: what the service makes of its stream of records — log
// lines, the journal's row, /metrics and the status page — agrees with the
// CLI's own result record; the turn limit fails a job; a spent budget refuses
// the next summons. The CLI refuses bypassPermissions as root, so the
// service, git and the CLI run as nobody, as they would as vorna under systemd.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>

#include "child_process.h"
#include "delivery.h"
#include "exposition.h"
#include "fake_gitea.h"
#include "fake_model.h"
#include "git_server.h"
#include "run/process.h"
#include "scratch.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSecret = "agent-report-secret";

std::string cliPath() {
  const char* given = std::getenv("VORNA_TEST_AGENT_CLI");
  return given && *given ? given : std::string(VORNA_E2E_AGENT_CLI) + "/node_modules/.bin/claude";
}

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// The CLI's last line as JSON: its result record.
boost::json::object lastRecord(const std::string& stdoutText) {
  std::vector<std::string> all = lines(stdoutText);
  while (!all.empty() && all.back().empty()) all.pop_back();
  if (all.empty()) return {};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(all.back(), ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

struct JournalAgentRow {
  std::int64_t number = 0;
  std::string state, failure, session, subtype, result;
  std::int64_t turns = -1, input = -1, output = -1, cacheRead = -1, cacheWrite = -1;
  double cost = -1;
};

std::vector<JournalAgentRow> agentRows(const std::string& file) {
  std::vector<JournalAgentRow> rows;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(
          db,
          "SELECT number, state, coalesce(failure, ''), agent_turns, agent_cost_usd, "
          "agent_input_tokens, agent_output_tokens, agent_cache_read_tokens, "
          "agent_cache_write_tokens, coalesce(agent_session, ''), coalesce(agent_subtype, ''), "
          "coalesce(agent_result, '') FROM jobs ORDER BY id",
          -1, &stmt, nullptr) == SQLITE_OK) {
    auto text = [&](int col) {
      const unsigned char* t = sqlite3_column_text(stmt, col);
      return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      JournalAgentRow r;
      r.number = sqlite3_column_int64(stmt, 0);
      r.state = text(1);
      r.failure = text(2);
      r.turns = sqlite3_column_int64(stmt, 3);
      r.cost = sqlite3_column_double(stmt, 4);
      r.input = sqlite3_column_int64(stmt, 5);
      r.output = sqlite3_column_int64(stmt, 6);
      r.cacheRead = sqlite3_column_int64(stmt, 7);
      r.cacheWrite = sqlite3_column_int64(stmt, 8);
      r.session = text(9);
      r.subtype = text(10);
      r.result = text(11);
      rows.push_back(r);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Its scratch is outside /tmp, so that a sandboxed run sees it too.
class RealAgentTest : public e2e::ScratchOutsideTmp, public ::testing::Test {
 protected:
  // `command`: what the stand-in model has the agent run with its Bash tool.
  explicit RealAgentTest(const std::string& command = "echo hello > made-by-agent.txt") : model(command) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running the service as another user needs root";
    ASSERT_TRUE(fs::exists(cliPath()))
        << "the agent CLI is not installed at " << cliPath()
        << "; scripts/test installs it (npm install @anthropic-ai/claude-code)";
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr) << "no user nobody";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ASSERT_TRUE(git.ok()) << git.error();
    ASSERT_TRUE(git.createRepo("acme/api")) << git.error();
    ASSERT_TRUE(gitea.ok()) << gitea.error();

    // What nobody needs, reachable by it: the binary, the ssh key, a home for
    // the CLI's own files, the workspace root and the state directory.
    ASSERT_EQ(::chmod(tmp.path.c_str(), 0755), 0);
    binary_ = tmp.path + "/vorna-bot";
    fs::copy_file(VORNA_BOT_BINARY, binary_);
    ASSERT_EQ(::chmod(binary_.c_str(), 0755), 0);
    const std::string sshDir = tmp.path + "/ssh";
    ASSERT_EQ(::mkdir(sshDir.c_str(), 0755), 0);
    for (const char* file : {"client_key", "known_hosts"}) {
      fs::copy_file(git.dir() + "/" + file, sshDir + "/" + file);
      ASSERT_EQ(::chown((sshDir + "/" + file).c_str(), uid_, gid_), 0);
    }
    ASSERT_EQ(::chmod((sshDir + "/client_key").c_str(), 0600), 0);
    sshCommand_ = git.sshCommand();
    for (size_t at; (at = sshCommand_.find(git.dir() + "/")) != std::string::npos;)
      sshCommand_.replace(at, git.dir().size(), sshDir);
    // The service's user may not reach the clone (under /root, say): the CLI
    // (one file) is linked, or copied, to where it can.
    const std::string cliDir = tmp.path + "/cli";
    ASSERT_EQ(::mkdir(cliDir.c_str(), 0755), 0);
    cli_ = cliDir + "/claude";
    std::error_code linked;
    fs::create_hard_link(fs::canonical(cliPath()), cli_, linked);
    if (linked) fs::copy_file(fs::canonical(cliPath()), cli_);
    ASSERT_EQ(::chmod(cli_.c_str(), 0755), 0);
    for (const char* dir : {"home", "ws", "state", "direct"}) {
      const std::string path = tmp.path + "/" + dir;
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      ASSERT_EQ(::chown(path.c_str(), uid_, gid_), 0);
    }
  }

  // The environment the CLI needs against the stand-in, for the service and for a direct run.
  std::map<std::string, std::string> cliEnv() {
    return {{"PATH", tmp.path + "/cli:/usr/local/bin:/usr/bin:/bin"},
            {"HOME", tmp.path + "/home"},
            {"ANTHROPIC_BASE_URL", model.url()},
            {"ANTHROPIC_API_KEY", "sk-ant-dummy-key-for-the-stand-in"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
  }

  void start(std::map<std::string, std::string> extra) {
    port_ = freePort();
    adminPort_ = freePort();
    std::map<std::string, std::string> env = cliEnv();
    env["VORNA_WEBHOOK_SECRET"] = kSecret;
    env["VORNA_LISTEN"] = "127.0.0.1:" + std::to_string(port_);
    env["VORNA_ADMIN_LISTEN"] = "127.0.0.1:" + std::to_string(adminPort_);
    env["VORNA_WORKSPACE"] = tmp.path + "/ws";
    env["VORNA_STATE_DIR"] = tmp.path + "/state";
    env["VORNA_AGENT_REPORT"] = "true";
    env["VORNA_GITEA_URL"] = gitea.url();
    env["VORNA_GITEA_TOKEN"] = "t0ken";
    env["GIT_SSH_COMMAND"] = sshCommand_;
    for (auto& [k, v] : extra) env[k] = v;
    passSanitizerOptions(env);
    bot = std::make_unique<BotProcess>(env, tmp.path + "/ws", RunAs{uid_, gid_, binary_});
    ASSERT_TRUE(bot->waitForLog("operator's listener on")) << bot->log();
  }

  // The journal's rows once the only job has ended in `state`: its log line
  // comes just before the journal's end mark.
  std::vector<JournalAgentRow> endedRows(const std::string& state) {
    std::vector<JournalAgentRow> rows;
    EXPECT_TRUE(e2e::waitUntil(
        [&] {
          rows = agentRows(tmp.path + "/state/journal.sqlite3");
          return rows.size() == 1 && rows[0].state == state;
        },
        std::chrono::seconds(20)))
        << "the journal has no single " << state << " job";
    return rows;
  }

  int summon(int number) {
    return e2e::deliverSigned(port_, kSecret, "issue_comment",
                              e2e::issueCommentDelivery(git.repoURL("acme/api"), number, "@vorna go"));
  }

  std::string admin(const std::string& path) {
    auto r = httpExchange(adminPort_, get(path));
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? r->body : "";
  }

  // The CLI run directly as nobody against the same stand-in: its own result record.
  boost::json::object directRun() {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : cliEnv()) env.push_back(k + "=" + v);
    SpawnOptions o;
    o.program = "setpriv";
    o.args = {"--reuid=" + std::to_string(uid_),
              "--regid=" + std::to_string(gid_),
              "--clear-groups",
              "--",
              cliPath(),
              "-p",
              "do it",
              "--permission-mode",
              "bypassPermissions",
              "--output-format",
              "stream-json",
              "--verbose"};
    o.env = env;
    o.dir = tmp.path + "/direct";
    std::string out;
    o.onOutputLine = [&](std::string_view line) { out.append(line).append("\n"); };
    ProcessOutcome ran = runProcess(o, std::chrono::steady_clock::now() + std::chrono::minutes(2));
    EXPECT_TRUE(ran.success()) << ran.failureText() << "\n" << out;
    return lastRecord(out);
  }

  TempDir tmp;
  e2e::GitServer git;
  FakeModel model;
  FakeGitea gitea;
  std::unique_ptr<BotProcess> bot;
  int port_ = 0, adminPort_ = 0;

 private:
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string binary_, sshCommand_, cli_;
};

// The agent's tool leaves "started" in the clone and then takes two minutes.
class RealAgentStopTest : public RealAgentTest {
 protected:
  RealAgentStopTest() : RealAgentTest("touch started && sleep 120") {}

  // Whether a job's clone holds the file the tool leaves.
  bool toolStarted() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp.path + "/ws", ec))
      if (fs::exists(e.path() / "repo" / "started", ec)) return true;
    return false;
  }
};

std::string dollars(double usd) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "$%.4f", usd);
  return buf;
}

}  // namespace

TEST_F(RealAgentTest, TheReportAgreesWithTheCliAndASpentBudgetRefusesTheNextSummons) {
  const boost::json::object cli = directRun();
  ASSERT_TRUE(cli.contains("total_cost_usd")) << boost::json::serialize(cli);
  const double cost = cli.at("total_cost_usd").to_number<double>();
  const std::int64_t turns = cli.at("num_turns").to_number<std::int64_t>();
  const boost::json::object& usage = cli.at("usage").as_object();
  auto count = [&](const char* key) { return usage.at(key).to_number<std::int64_t>(); };
  ASSERT_GT(cost, 0);
  ASSERT_EQ(cli.at("subtype").as_string(), "success");

  // Below one job's cost: the first job spends it.
  start({{"VORNA_DAILY_BUDGET_USD", "0.0001"}});
  ASSERT_EQ(summon(7), 202) << bot->log();
  ASSERT_TRUE(bot->waitForLog("[job acme/api#7] done in", std::chrono::seconds(120))) << bot->log();
  const std::string log = bot->log();
  const std::string endLine = "[agent] " + std::to_string(turns) + " turns, " + dollars(cost) + ", " +
                              std::to_string(count("input_tokens")) + " tokens in, " +
                              std::to_string(count("output_tokens")) + " out (cache read " +
                              std::to_string(count("cache_read_input_tokens")) + ", written " +
                              std::to_string(count("cache_creation_input_tokens")) + ")";
  for (const std::string& line :
       {std::string("[agent] session "), std::string("[agent] Bash: echo hello > made-by-agent.txt"),
        std::string("[agent] says: All done."), endLine})
    EXPECT_EQ(occurrences(log, line), 1u) << line << "\n" << log;
  EXPECT_EQ(model.requests().size(), 4u);  // two for the direct run, two for the job

  const std::vector<JournalAgentRow> rows = endedRows("done");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].turns, turns);
  EXPECT_DOUBLE_EQ(rows[0].cost, cost);
  EXPECT_EQ(rows[0].input, count("input_tokens"));
  EXPECT_EQ(rows[0].output, count("output_tokens"));
  EXPECT_EQ(rows[0].cacheRead, count("cache_read_input_tokens"));
  EXPECT_EQ(rows[0].cacheWrite, count("cache_creation_input_tokens"));
  EXPECT_EQ(rows[0].subtype, "success");
  EXPECT_EQ(rows[0].result, "All done.");
  EXPECT_NE(log.find("[agent] session " + rows[0].session + ", model "), std::string::npos) << log;

  const Exposition metrics = parseExposition(admin("/metrics"));
  // The exposition writes a double in its shortest form, which may differ in the last bit.
  for (const char* dollarsSample : {"vorna_agent_cost_usd_total", "vorna_agent_budget_spent_usd"}) {
    ASSERT_TRUE(metrics.samples.contains(dollarsSample)) << dollarsSample;
    EXPECT_NEAR(metrics.samples.at(dollarsSample), cost, 1e-12) << dollarsSample;
  }
  expectSamples(metrics,
                {{"vorna_agent_turns_total", static_cast<double>(turns)},
                 {R"(vorna_agent_tokens_total{kind="input"})", static_cast<double>(count("input_tokens"))},
                 {R"(vorna_agent_tokens_total{kind="output"})", static_cast<double>(count("output_tokens"))},
                 {R"(vorna_agent_tokens_total{kind="cache_read"})",
                  static_cast<double>(count("cache_read_input_tokens"))},
                 {R"(vorna_agent_tokens_total{kind="cache_write"})",
                  static_cast<double>(count("cache_creation_input_tokens"))},
                 {"vorna_agent_budget_usd", 0.0001}});
  const std::string page = admin("/");
  EXPECT_NE(page.find(std::to_string(turns) + " turns \u00b7 " + dollars(cost)), std::string::npos) << page;
  EXPECT_NE(page.find("Agent costs today: <b class=\"num\">" + dollars(cost) + "</b>"), std::string::npos);

  // Spent: the next summonses are answered 200 and not queued; one comment per item and day.
  ASSERT_EQ(summon(8), 200) << bot->log();
  ASSERT_EQ(summon(8), 200) << bot->log();
  const std::string skip =
      "[skip] issue_comment(action=created) on acme/api by @alice \u2014 the daily agent budget of $0.0001 "
      "is "
      "spent (resets at 00:00 UTC)";
  ASSERT_TRUE(bot->waitForLogCount(skip, 2)) << bot->log();
  ASSERT_TRUE(bot->waitForLog("[feedback] budget comment on acme/api#8: 201")) << bot->log();
  ASSERT_TRUE(bot->waitForLog("[feedback] budget comment on acme/api#8: skipped, one was posted today"))
      << bot->log();
  std::size_t comments = 0;
  for (const RecordedRequest& r : gitea.requests())
    if (r.Method == "POST" && r.Target == "/api/v1/repos/acme/api/issues/8/comments") {
      comments++;
      EXPECT_NE(r.Body.find("daily agent budget of $0.0001 is spent"), std::string::npos) << r.Body;
    }
  EXPECT_EQ(comments, 1u);
  EXPECT_EQ(occurrences(bot->log(), "[job acme/api#8]"), 0u) << bot->log();
  EXPECT_EQ(agentRows(tmp.path + "/state/journal.sqlite3").size(), 1u);
}

TEST_F(RealAgentTest, TheTurnLimitFailsTheJobSayingSo) {
  start({{"VORNA_AGENT_MAX_TURNS", "1"}});
  ASSERT_TRUE(bot->waitForLog("the agent stops after 1 turns (VORNA_AGENT_MAX_TURNS)")) << bot->log();
  ASSERT_EQ(summon(9), 202) << bot->log();
  ASSERT_TRUE(bot->waitForLog("[job acme/api#9] FAILED after ", std::chrono::seconds(120))) << bot->log();
  EXPECT_NE(bot->log().find(": claude: exit status 1: the agent reached its turn limit (1)\n"),
            std::string::npos)
      << bot->log();
  // The job's tracking comment ends failed, with the failure and the report's turns and cost.
  ASSERT_TRUE(bot->waitForLog("on acme/api#9: failed: 200")) << bot->log();
  std::string ended;
  for (const RecordedRequest& r : gitea.requests())
    if (r.Method == "PATCH" && r.Target.starts_with("/api/v1/repos/acme/api/issues/comments/"))
      ended = std::string(r.json().at("body").as_string());
  EXPECT_TRUE(std::regex_search(
      ended, std::regex("^\u274c Failed after \\d+(ms|s) \u00b7 \\d+ turns? \u00b7 \\$\\d+\\.\\d\\d\n")))
      << ended;
  EXPECT_NE(ended.find("\n```\nclaude: exit status 1: the agent reached its turn limit (1)\n```\n"),
            std::string::npos)
      << ended;
  EXPECT_EQ(bot->log().find("failure comment"), std::string::npos) << bot->log();
  const std::vector<JournalAgentRow> rows = endedRows("failed");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].subtype, "error_max_turns");
  EXPECT_EQ(rows[0].failure, "claude: exit status 1: the agent reached its turn limit (1)");
}

TEST_F(RealAgentTest, TheReportThroughTheSandbox) {
  start({{"VORNA_SANDBOX", "bwrap"}});
  ASSERT_TRUE(bot->waitForLog("every job's commands run in a sandbox (VORNA_SANDBOX=bwrap)")) << bot->log();
  ASSERT_EQ(summon(10), 202) << bot->log();
  ASSERT_TRUE(bot->waitForLog("[job acme/api#10] done in", std::chrono::seconds(180))) << bot->log();
  const std::string log = bot->log();
  EXPECT_EQ(occurrences(log, "[agent] Bash: echo hello > made-by-agent.txt"), 1u) << log;
  EXPECT_EQ(occurrences(log, "[agent] says: All done."), 1u) << log;
  EXPECT_EQ(occurrences(log, "[agent] 2 turns, $"), 1u) << log;
  const std::vector<JournalAgentRow> rows = endedRows("done");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].subtype, "success");
  EXPECT_EQ(rows[0].turns, 2);
  EXPECT_GT(rows[0].cost, 0);
  EXPECT_EQ(rows[0].result, "All done.");
}

// The branch's .claude/ is the branch author's: its SessionStart hook runs
// only when the operator asks for every settings source. CLAUDE.md reaches
// the model either way: through the service, or read by the CLI itself.
TEST_F(RealAgentTest, TheClonesHooksRunOnlyWithEverySettingsSource) {
  const std::string marker = tmp.path + "/home/session-start-hook-ran";
  const std::string settings =
      R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"touch )" + marker + R"("}]}]}})";
  ASSERT_TRUE(git.commitFiles(
      "acme/api", "main", "main",
      {{".claude/settings.json", settings}, {"CLAUDE.md", "Project rule: the word is periwinkle-4821.\n"}}))
      << git.error();
  struct Case {
    const char* sources;
    bool hookRuns;
    int number;
  };
  for (const Case& c : {Case{"", false, 11}, Case{"all", true, 12}}) {
    SCOPED_TRACE(std::string("sources=") + c.sources);
    fs::remove(marker);
    const std::size_t before = model.requests().size();
    start({{"VORNA_AGENT_SETTING_SOURCES", c.sources}});
    ASSERT_EQ(summon(c.number), 202) << bot->log();
    ASSERT_TRUE(
        bot->waitForLog("[job acme/api#" + std::to_string(c.number) + "] done in", std::chrono::seconds(120)))
        << bot->log();
    EXPECT_EQ(fs::exists(marker), c.hookRuns) << bot->log();
    const std::vector<ModelRequest> requests = model.requests();
    ASSERT_GT(requests.size(), before);
    for (std::size_t i = before; i < requests.size(); i++)
      EXPECT_NE(requests[i].body.find("periwinkle-4821"), std::string::npos) << "request " << i;
    bot.reset();
  }
}

namespace {

// The journal's resumed_from of every job, in order.
std::vector<std::int64_t> resumedFrom(const std::string& file) {
  std::vector<std::int64_t> out;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT coalesce(resumed_from, 0) FROM jobs ORDER BY id", -1, &stmt, nullptr) ==
          SQLITE_OK)
    while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// The request bodies the stand-in model got from `from` on.
std::string bodiesFrom(const std::vector<ModelRequest>& requests, std::size_t from) {
  std::string all;
  for (std::size_t i = from; i < requests.size(); i++) all += requests[i].body + "\n";
  return all;
}

}  // namespace

// A follow-up on the same issue continues the conversation: the model gets
// the first job's turns again. Another issue starts from nothing. In the
// sandbox each job has a home of its own, so what the second job continues
// is what the service kept of the first.
TEST_F(RealAgentTest, AFollowUpContinuesTheItemsSessionAndAnotherItemDoesNot) {
  start({{"VORNA_RESUME", "item"}, {"VORNA_SANDBOX", "bwrap"}});
  ASSERT_TRUE(bot->waitForLog("(VORNA_RESUME=item)")) << bot->log();
  auto summonWith = [&](int number, const std::string& text) {
    return e2e::deliverSigned(port_, kSecret, "issue_comment",
                              e2e::issueCommentDelivery(git.repoURL("acme/api"), number, text));
  };
  auto doneCount = [&](int number) {
    return occurrences(bot->log(), "[job acme/api#" + std::to_string(number) + "] done in");
  };
  ASSERT_EQ(summonWith(31, "@vorna first-job-marker-5531"), 202);
  ASSERT_TRUE(e2e::waitUntil([&] { return doneCount(31) == 1; }, std::chrono::seconds(120))) << bot->log();
  const std::size_t second = model.requests().size();
  ASSERT_EQ(summonWith(31, "@vorna and the empty case"), 202);
  ASSERT_TRUE(e2e::waitUntil([&] { return doneCount(31) == 2; }, std::chrono::seconds(120))) << bot->log();
  const std::size_t third = model.requests().size();
  ASSERT_EQ(summonWith(32, "@vorna another item"), 202);
  ASSERT_TRUE(e2e::waitUntil([&] { return doneCount(32) == 1; }, std::chrono::seconds(120))) << bot->log();

  const std::vector<ModelRequest> requests = model.requests();
  const std::string secondJob =
      bodiesFrom(std::vector<ModelRequest>(requests.begin(), requests.begin() + third), second);
  EXPECT_NE(secondJob.find("first-job-marker-5531"), std::string::npos) << "job 2 did not send job 1's turns";
  EXPECT_NE(secondJob.find("# Continuing job 1"), std::string::npos);
  EXPECT_NE(secondJob.find("and the empty case"), std::string::npos);
  const std::string thirdJob = bodiesFrom(requests, third);
  EXPECT_EQ(thirdJob.find("first-job-marker-5531"), std::string::npos) << "job 3 got another item's turns";
  EXPECT_EQ(thirdJob.find("# Continuing job"), std::string::npos);
  EXPECT_EQ(occurrences(bot->log(), "[resume acme/api#31] continuing the session of job 1\n"), 1u)
      << bot->log();
  EXPECT_EQ(bot->log().find("warning: [resume"), std::string::npos) << bot->log();
  ASSERT_TRUE(e2e::waitUntil([&] { return resumedFrom(tmp.path + "/state/journal.sqlite3").size() == 3; },
                             std::chrono::seconds(20)));
  EXPECT_EQ(resumedFrom(tmp.path + "/state/journal.sqlite3"), (std::vector<std::int64_t>{0, 1, 0}));
  // Its tracking comment says which job it continues while it works.
  // (A comment made after the job started is made in the working state.)
  std::size_t continuing = 0;
  for (const RecordedRequest& r : gitea.requests())
    if (r.Target.find("/comments") != std::string::npos && r.json().is_object() &&
        r.json().as_object().contains("body") &&
        std::string(r.json().at("body").as_string()).find(" UTC (time limit 20m) (continuing job 1)\n") !=
            std::string::npos)
      continuing++;
  EXPECT_EQ(continuing, 1u);
  // The sessions are kept in the state directory, readable by the service alone, and never posted.
  std::size_t kept = 0;
  for (const auto& e : fs::recursive_directory_iterator(tmp.path + "/state/transcripts"))
    if (e.is_regular_file() && e.path().extension() == ".jsonl") {
      kept++;
      EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  EXPECT_EQ(kept, 2u);  // the newest of each item
  for (const RecordedRequest& r : gitea.requests())
    EXPECT_EQ(r.Body.find("first-job-marker-5531"), std::string::npos);
}

// A kept session the CLI cannot find: one warning, and the job runs once
// more as a new session. The CLI on PATH is wrapped so that it loses the
// session it is asked to continue, as a CLI that keeps its sessions
// elsewhere would.
TEST_F(RealAgentTest, ASessionThatCannotBeContinuedRunsOnceMoreWithoutIt) {
  const std::string cli = tmp.path + "/cli/claude";
  fs::rename(cli, tmp.path + "/cli/claude-real");
  writeFile(
      cli,
      "#!/bin/sh\n"
      "prev=\n"
      "for a in \"$@\"; do\n"
      "  if [ \"$prev\" = --resume ]; then find \"$HOME/.claude/projects\" -name \"$a.jsonl\" -delete; fi\n"
      "  prev=$a\n"
      "done\n"
      "exec \"$(dirname \"$0\")/claude-real\" \"$@\"\n",
      0755);
  start({{"VORNA_RESUME", "item"}});
  auto summonWith = [&](const std::string& text) {
    return e2e::deliverSigned(port_, kSecret, "issue_comment",
                              e2e::issueCommentDelivery(git.repoURL("acme/api"), 33, text));
  };
  ASSERT_EQ(summonWith("@vorna first-job-marker-7733"), 202);
  ASSERT_TRUE(e2e::waitUntil([&] { return occurrences(bot->log(), "[job acme/api#33] done in") == 1; },
                             std::chrono::seconds(120)))
      << bot->log();
  // The end is logged before the journal's row is written: endedRows waits for it.
  const std::vector<JournalAgentRow> first = endedRows("done");
  ASSERT_EQ(first.size(), 1u);
  const std::string unknown = first[0].session;
  const std::size_t second = model.requests().size();
  ASSERT_EQ(summonWith("@vorna again"), 202);
  ASSERT_TRUE(e2e::waitUntil([&] { return occurrences(bot->log(), "[job acme/api#33] done in") == 2; },
                             std::chrono::seconds(120)))
      << bot->log();
  EXPECT_EQ(occurrences(bot->log(),
                        "warning: [resume acme/api#33] the session of job 1 cannot be continued (No "
                        "conversation found with session ID " +
                            unknown + "); running once more without it\n"),
            1u)
      << bot->log();
  const std::string secondJob = bodiesFrom(model.requests(), second);
  EXPECT_NE(secondJob.find("@vorna again"), std::string::npos);
  EXPECT_EQ(secondJob.find("# Continuing job"), std::string::npos);
  ASSERT_TRUE(e2e::waitUntil([&] { return resumedFrom(tmp.path + "/state/journal.sqlite3").size() == 2; },
                             std::chrono::seconds(20)));
  EXPECT_EQ(resumedFrom(tmp.path + "/state/journal.sqlite3"), (std::vector<std::int64_t>{0, 0}));
}

TEST_F(RealAgentStopTest, StoppedWhileItsToolRunsTheJobEndsStopped) {
  start({});
  ASSERT_EQ(summon(12), 202) << bot->log();
  ASSERT_TRUE(e2e::waitUntil([&] { return toolStarted(); }, std::chrono::seconds(120))) << bot->log();
  ASSERT_EQ(e2e::deliverSigned(port_, kSecret, "issue_comment",
                               e2e::issueCommentDelivery(git.repoURL("acme/api"), 12, "@vorna stop")),
            200);
  ASSERT_TRUE(bot->waitForLog("[command] stop on acme/api#12 by @alice: stopping job 1 (running "))
      << bot->log();
  ASSERT_TRUE(bot->waitForLog("[job acme/api#12] stopped by @alice after ", std::chrono::seconds(30)))
      << bot->log();
  ASSERT_TRUE(bot->waitForLog("on acme/api#12: stopped: 200")) << bot->log();
  std::string ended;
  for (const RecordedRequest& r : gitea.requests())
    if (r.Method == "PATCH" && r.Target.starts_with("/api/v1/repos/acme/api/issues/comments/"))
      ended = std::string(r.json().at("body").as_string());
  EXPECT_TRUE(ended.starts_with("\u23f9\ufe0f Stopped by alice after ")) << ended;
  const std::vector<JournalAgentRow> rows = endedRows("stopped");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].failure, "");
  EXPECT_EQ(bot->log().find("FAILED"), std::string::npos) << bot->log();
}

// The repository's setup commands run where the agent runs: in the sandbox,
// which shows the state directory (the journal) empty.
TEST_F(RealAgentTest, SetupCommandsRunInTheJobsSandbox) {
  ASSERT_TRUE(git.commitFiles("acme/api", "main", "main",
                              {{".gitea/vorna.yaml", "setup:\n  - ls -A " + tmp.path + "/state | wc -l\n"}}))
      << git.error();
  start({{"VORNA_SANDBOX", "bwrap"}});
  ASSERT_EQ(summon(40), 202) << bot->log();
  ASSERT_TRUE(bot->waitForLog("[job acme/api#40] done in", std::chrono::seconds(180))) << bot->log();
  const std::string log = bot->log();
  EXPECT_NE(log.find("[setup acme/api#40] $ ls -A " + tmp.path + "/state | wc -l\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[setup acme/api#40] | 0\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::is_empty(tmp.path + "/state"));
}
