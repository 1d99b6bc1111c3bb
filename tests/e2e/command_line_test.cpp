// The binary's command line: --version, --help and --check do their work and
// exit without listening, whatever the environment holds; anything else is
// refused with the usage and exit status 2.
#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.h"
#include "fake_agent.h"
#include "fake_gitea.h"
#include "journal/journal.h"
#include "pg_cluster.h"
#include "support.h"

using namespace testing_support;

namespace {

// Runs the binary with the arguments, in a full service environment (a
// secret, a free port) that would start the service without them.
e2e::ProcessResult runBot(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv = {VORNA_BOT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  env.emplace("VORNA_WEBHOOK_SECRET", "command-line-secret");
  env.emplace("VORNA_LISTEN", "127.0.0.1:" + std::to_string(freePort()));
  passSanitizerOptions(env);
  return e2e::runProcess(argv, env, "", std::chrono::seconds(30));
}

TEST(CommandLine, EachArgumentEndsWithItsStatusAndNeverServes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;  // in the output
  };
  const Case cases[] = {
      {{"--version"}, 0, std::string("vorna-bot ") + VORNA_VERSION + "\n"},
      {{"--help"}, 0, "usage: vorna-bot [--check | --version | --help]"},
      {{"-h"}, 0, "  --check    read the settings"},
      {{"--bogus"}, 2, "vorna-bot: unknown argument \"--bogus\"\nusage: vorna-bot"},
      {{"-v"}, 2, "unknown argument \"-v\""},
      {{"serve"}, 2, "unknown argument \"serve\""},
      {{"--version", "--help"}, 2, "unexpected argument \"--help\""},
      {{""}, 2, "unknown argument \"\""},
  };
  for (const Case& c : cases) {
    e2e::ProcessResult r = runBot(c.args);
    ASSERT_TRUE(r.started) << r.output;
    EXPECT_FALSE(r.timedOut) << r.describe();
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.describe();
    EXPECT_EQ(r.output.find("listening on"), std::string::npos) << r.describe();
  }
}

// Only the usage's words go where they belong: a refusal writes nothing on
// standard output, --version nothing on standard error.
TEST(CommandLine, UsageGoesToStandardErrorOnRefusal) {
  TempDir dir;
  const std::string cmd = e2e::shellQuote(VORNA_BOT_BINARY);
  e2e::ProcessResult refused =
      e2e::runProcess({"sh", "-c", cmd + " --nope 2>" + dir.path + "/err >" + dir.path + "/out"});
  EXPECT_EQ(refused.status, 2) << refused.describe();
  EXPECT_EQ(readFile(dir.path + "/out"), "");
  EXPECT_NE(readFile(dir.path + "/err").find("usage: vorna-bot"), std::string::npos);
  e2e::ProcessResult version =
      e2e::runProcess({"sh", "-c", cmd + " --version 2>" + dir.path + "/err >" + dir.path + "/out"});
  EXPECT_EQ(version.status, 0) << version.describe();
  EXPECT_EQ(readFile(dir.path + "/err"), "");
  EXPECT_EQ(readFile(dir.path + "/out"), std::string("vorna-bot ") + VORNA_VERSION + "\n");
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.ok());
    ASSERT_TRUE(gitea.ok()) << gitea.error();
  }

  // Everything configured: workspace, mirrors, journal, feedback.
  std::map<std::string, std::string> fullEnv() {
    std::map<std::string, std::string> env = agent.env();
    env["VORNA_WORKSPACE"] = dir.path + "/ws";
    env["VORNA_REPO_CACHE"] = dir.path + "/mirrors";
    env["VORNA_STATE_DIR"] = dir.path + "/state";
    env["VORNA_GITEA_URL"] = gitea.url();
    env["VORNA_GITEA_TOKEN"] = "check-token";
    env["VORNA_SANDBOX"] = "bwrap";
    env["HOME"] = dir.path + "/home";
    std::filesystem::create_directories(dir.path + "/home");
    writeFile(dir.path + "/home/.claude.json", R"({"mcpServers":{"gitea":{"command":"gitea-mcp"}}})");
    return env;
  }

  static std::string lineOf(const std::string& output, const std::string& name) {
    for (const std::string& line : lines(output))
      if (line.size() > 8 && line.compare(8, name.size() + 2, name + ": ") == 0) return line;
    return "";
  }

  e2e::FakeAgent agent;
  FakeGitea gitea;
  TempDir dir;
};

TEST_F(CheckTest, EverythingInPlacePassesWithALinePerCheck) {
  e2e::ProcessResult r = runBot({"--check"}, fullEnv());
  EXPECT_EQ(r.status, 0) << r.describe();
  for (const char* name : {"settings", "log", "workspace", "repository cache", "job journal", "git", "claude",
                           "mcp server", "sandbox", "gitea token"})
    EXPECT_EQ(lineOf(r.output, name).substr(0, 8), "ok      ") << name << "\n" << r.output;
  EXPECT_NE(lineOf(r.output, "claude").find(agent.program()), std::string::npos) << r.output;
  EXPECT_NE(lineOf(r.output, "gitea token").find("the token belongs to vorna"), std::string::npos)
      << r.output;
  // The token was tried, with the token.
  ASSERT_EQ(gitea.requests().size(), 1u);
  EXPECT_EQ(gitea.requests()[0].Target, "/api/v1/user");
  EXPECT_EQ(gitea.requests()[0].header("authorization").value_or(""), "token check-token");
  // Tried as a start-up would: the directories exist now, nothing is left in the workspace root.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path + "/state/journal.sqlite3"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path + "/ws"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path + "/mirrors"));
  EXPECT_EQ(r.output.find("listening on"), std::string::npos) << r.output;
}

TEST_F(CheckTest, TheSharedJournalIsCheckedByOpeningItAndShownWithoutItsPassword) {
  testing_support::PgCluster pg;
  ASSERT_TRUE(pg.ok()) << pg.error();
  const std::string url = pg.newDatabase();
  auto env = fullEnv();
  // trust authentication takes any password: it must not show.
  env["VORNA_JOURNAL_URL"] = url + "&password=s3cret";
  e2e::ProcessResult r = runBot({"--check"}, env);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(lineOf(r.output, "job journal"),
            "ok      job journal: " + url + " (VORNA_JOURNAL_URL) opens; 0 waiting jobs, 0 running")
      << r.output;
  EXPECT_EQ(r.output.find("s3cret"), std::string::npos) << r.output;
}

// The prompt tells the agent to use the gitea MCP server: --check says when
// the CLI's user settings do not register one, and why, as a warning.
TEST_F(CheckTest, AMissingGiteaMcpServerIsAWarningSayingWhy) {
  const struct {
    const char* name;
    const char* config;  // nullptr: no file
    const char* why;
  } cases[] = {
      {"no file", nullptr, "(no such file)"},
      {"not JSON", "{mcpServers", "(not a JSON object)"},
      {"no servers", R"({"numStartups":3})", "(it registers no MCP server for every directory)"},
      {"only another one", R"({"mcpServers":{"github":{}}})", "(its MCP servers are: github)"},
      {"only for one directory", R"({"projects":{"/srv":{"mcpServers":{"gitea":{}}}}})",
       "(it registers no MCP server for every directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = fullEnv();
    std::filesystem::remove(env["HOME"] + "/.claude.json");
    if (c.config) writeFile(env["HOME"] + "/.claude.json", c.config);
    e2e::ProcessResult r = runBot({"--check"}, env);
    EXPECT_EQ(r.status, 0) << r.describe();
    const std::string line = lineOf(r.output, "mcp server");
    EXPECT_EQ(line.substr(0, 8), "warning ") << r.output;
    EXPECT_NE(line.find(env["HOME"] + "/.claude.json " + c.why), std::string::npos) << line;
  }
  // CLAUDE_CONFIG_DIR is where the CLI looks first.
  std::map<std::string, std::string> env = fullEnv();
  env["CLAUDE_CONFIG_DIR"] = dir.path + "/elsewhere";
  std::filesystem::create_directories(env["CLAUDE_CONFIG_DIR"]);
  EXPECT_NE(lineOf(runBot({"--check"}, env).output, "mcp server").find(dir.path + "/elsewhere/.claude.json"),
            std::string::npos);
}

TEST_F(CheckTest, WhatIsNotConfiguredIsOff) {
  std::map<std::string, std::string> env = agent.env();
  env["VORNA_WORKSPACE"] = dir.path + "/ws";
  e2e::ProcessResult r = runBot({"--check"}, env);
  EXPECT_EQ(r.status, 0) << r.describe();
  for (const char* name : {"repository cache", "job journal", "gitea token"})
    EXPECT_EQ(lineOf(r.output, name).substr(0, 8), "off     ") << name << "\n" << r.output;
  EXPECT_EQ(gitea.requests().size(), 0u);
}

// Each fault fails its own check, exit status 1, the other checks still run.
TEST_F(CheckTest, EachFaultFailsItsCheck) {
  struct Case {
    std::string name;
    std::function<void(std::map<std::string, std::string>&)> spoil;
    std::string check;
    std::string says;
  };
  const Case cases[] = {
      {"no agent on PATH", [](auto& env) { env["PATH"] = "/usr/bin:/bin"; }, "claude",
       "not found on PATH (/usr/bin:/bin): every job would fail"},
      {"a token of another user", [this](auto&) { gitea.setLogin("mallory"); }, "gitea token",
       "the token belongs to \"mallory\", not vorna"},
      {"a revoked token",
       [this](auto&) {
         gitea.script({{401, R"({"message":"token is invalid"})"}});
       },
       "gitea token", ": 401: the token does not work"},
      {"a state directory that is a file",
       [this](auto& env) {
         writeFile(dir.path + "/plain-file", "x");
         env["VORNA_STATE_DIR"] = dir.path + "/plain-file";
       },
       "settings", "create state directory"},
      {"no bubblewrap on PATH",
       [this](auto& env) {
         // git and the agent stay; bwrap is not beside them.
         std::filesystem::create_directories(dir.path + "/bin");
         writeFile(dir.path + "/bin/git", "#!/bin/sh\nexec /usr/bin/git \"$@\"\n", 0755);
         env["PATH"] = agent.binDir() + ":" + dir.path + "/bin";
       },
       "sandbox", "bwrap"},
      {"an invalid VORNA_LOG", [](auto& env) { env["VORNA_LOG"] = "syslog"; }, "log",
       "invalid VORNA_LOG=\"syslog\": accepted values are plain, journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gitea.setLogin("vorna");
    std::map<std::string, std::string> env = fullEnv();
    c.spoil(env);
    e2e::ProcessResult r = runBot({"--check"}, env);
    EXPECT_EQ(r.status, 1) << r.describe();
    const std::string line = lineOf(r.output, c.check);
    EXPECT_EQ(line.substr(0, 8), "FAILED  ") << r.output;
    EXPECT_NE(line.find(c.says), std::string::npos) << r.output;
    if (c.check != "settings") {
      EXPECT_NE(lineOf(r.output, "workspace"), "") << "the other checks ran\n" << r.output;
    }
  }
}

// With egress on, --check makes one sandbox with the relay: the allowed host
// is reached through the proxy, another refused. With the sandbox on and
// egress unset, a warning; the exit status stays 0.
TEST_F(CheckTest, EgressIsTriedThroughTheRelay) {
  auto env = fullEnv();
  env["VORNA_EGRESS"] = "allowlist";
  e2e::ProcessResult r = runBot({"--check"}, env);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(
      lineOf(r.output, "egress"),
      "ok      egress: a sandbox with the relay reached an allowed host through the proxy, and a host the "
      "list does not name was refused (VORNA_EGRESS=allowlist)")
      << r.output;
  e2e::ProcessResult unset = runBot({"--check"}, fullEnv());
  EXPECT_EQ(unset.status, 0) << unset.describe();
  EXPECT_EQ(
      lineOf(unset.output, "egress"),
      "warning egress: a job's agent can reach any host the machine can (VORNA_EGRESS is not allowlist)")
      << unset.output;
}

// A journal that a running service holds is the service's: the check says so
// and skips it, and the other checks decide the exit status.
TEST_F(CheckTest, AJournalInUseIsTheRunningServicesAndSkipped) {
  std::filesystem::create_directory(dir.path + "/state");
  Result<std::unique_ptr<Journal>> held = Journal::open(dir.path + "/state");
  ASSERT_TRUE(held.ok()) << held.error().message;
  e2e::ProcessResult r = runBot({"--check"}, fullEnv());
  EXPECT_EQ(r.status, 0) << r.describe();
  const std::string line = lineOf(r.output, "job journal");
  EXPECT_EQ(line.substr(0, 8), "skipped ") << r.output;
  EXPECT_NE(line.find("the service is running and holds " + dir.path + "/state"), std::string::npos)
      << r.output;
  EXPECT_EQ(lineOf(r.output, "sandbox").substr(0, 8), "ok      ") << r.output;

  // Once the service has let go, the journal is checked again.
  held.value().reset();
  e2e::ProcessResult after = runBot({"--check"}, fullEnv());
  EXPECT_EQ(lineOf(after.output, "job journal").substr(0, 8), "ok      ") << after.output;
}

}  // namespace
