// The end-to-end harness itself: the ssh git server, the fake agent and its records.
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "child_process.h"
#include "fake_agent.h"
#include "git_server.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using e2e::runProcess;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

std::map<std::string, std::string> clientEnv(const e2e::GitServer& git) {
  return {{"GIT_SSH_COMMAND", git.sshCommand()},
          {"GIT_CONFIG_NOSYSTEM", "1"},
          {"GIT_CONFIG_GLOBAL", "/dev/null"},
          {"GIT_TERMINAL_PROMPT", "0"}};
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

TEST(E2EHarness, CloneOverSsh) {
  e2e::GitServer git;
  ASSERT_TRUE(git.ok()) << git.error();
  ASSERT_TRUE(git.createRepo("acme/widgets")) << git.error();
  const std::string url = git.repoURL("acme/widgets");
  EXPECT_EQ(url, "ssh://" + git.user() + "@127.0.0.1:" + std::to_string(git.port()) + git.dir() +
                     "/repos/acme/widgets.git");

  TempDir work;
  auto clone = runProcess({"git", "clone", "-q", url, work.path + "/repo"}, clientEnv(git), "", 60s);
  ASSERT_TRUE(clone.ok()) << clone.describe() << "\n--- sshd log ---\n" << git.log();
  EXPECT_EQ(readFile(work.path + "/repo/README"), "# acme/widgets\n\nA repository for end-to-end tests.\n");
  EXPECT_FALSE(std::filesystem::exists(work.path + "/repo/feature.txt"));
  auto head =
      runProcess({"git", "-C", work.path + "/repo", "rev-parse", "--abbrev-ref", "HEAD"}, clientEnv(git));
  EXPECT_EQ(head.output, "main\n");

  auto remote = runProcess({"git", "ls-remote", url}, clientEnv(git), "", 60s);
  ASSERT_TRUE(remote.ok()) << remote.describe() << "\n--- sshd log ---\n" << git.log();
  const std::string featureSha = git.branchHead("acme/widgets", "feature-x");
  ASSERT_EQ(featureSha.size(), 40u);
  EXPECT_NE(remote.output.find(featureSha + "\trefs/heads/feature-x\n"), std::string::npos) << remote.output;
  EXPECT_NE(remote.output.find("\trefs/heads/main\n"), std::string::npos) << remote.output;
  EXPECT_NE(git.log().find("Accepted publickey for " + git.user()), std::string::npos) << git.log();

  ASSERT_TRUE(git.deleteBranch("acme/widgets", "feature-x")) << git.error();
  EXPECT_EQ(git.branchHead("acme/widgets", "feature-x"), "");
  remote = runProcess({"git", "ls-remote", url}, clientEnv(git), "", 60s);
  ASSERT_TRUE(remote.ok()) << remote.describe();
  EXPECT_EQ(remote.output.find("feature-x"), std::string::npos) << remote.output;
  EXPECT_FALSE(git.deleteBranch("acme/widgets", "feature-x"));
}

TEST(E2EHarness, RefusesOtherClientKeys) {
  e2e::GitServer git;
  ASSERT_TRUE(git.ok()) << git.error();
  ASSERT_TRUE(git.createRepo("r")) << git.error();
  TempDir other;
  auto keygen = runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other.path + "/key"});
  ASSERT_TRUE(keygen.ok()) << keygen.describe();

  auto env = clientEnv(git);
  std::string cmd = git.sshCommand();
  cmd.replace(cmd.find(git.dir() + "/client_key"), (git.dir() + "/client_key").size(), other.path + "/key");
  env["GIT_SSH_COMMAND"] = cmd;
  auto remote = runProcess({"git", "ls-remote", git.repoURL("r")}, env, "", 60s);
  EXPECT_FALSE(remote.ok());
  EXPECT_NE(remote.output.find("Permission denied"), std::string::npos) << remote.describe();
}

TEST(E2EHarness, StopsSshdAndItsConnectionsOnDestruction) {
  int pid, port;
  std::optional<testing_support::Connection> open;  // outlives the server
  {
    e2e::GitServer git;
    ASSERT_TRUE(git.ok()) << git.error();
    pid = git.pid();
    port = git.port();
    open.emplace(port);
    ASSERT_TRUE(open->ok());
    // The banner shows that a connection process serves it.
    pollfd p{open->fd(), POLLIN, 0};
    char banner[8] = {};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_EQ(::recv(open->fd(), banner, sizeof banner, MSG_WAITALL), 8);
    EXPECT_EQ(std::string(banner, 8), "SSH-2.0-");
  }
  EXPECT_FALSE(e2e::processAlive(pid));
  EXPECT_TRUE(open->waitClosed(5s));
  testing_support::Connection again(port);
  EXPECT_FALSE(again.ok());
}

TEST(E2EHarness, FakeAgentRecordsItsStartExactly) {
  e2e::FakeAgent agent;
  ASSERT_TRUE(agent.ok());
  const std::vector<std::string> args = {
      "-p", "line one\nline two\n\n", "", "  two  blanks ", "--permission-mode", "bypassPermissions"};
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), "claude");
  auto env = agent.env();
  env["E2E_MULTILINE"] = "a\nb=c";
  env["PWD"] = "/inherited/pwd";

  TempDir plain;
  auto r = runProcess(argv, env, plain.path);
  ASSERT_TRUE(r.ok()) << r.describe();

  // A second run inside a repository, to see the branch.
  TempDir repo;
  auto git = [&](std::vector<std::string> a) {
    a.insert(a.begin(), {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "-C", repo.path});
    auto g = runProcess(a, {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}});
    EXPECT_TRUE(g.ok()) << g.describe();
  };
  git({"init", "-q", "--initial-branch=topic"});
  git({"commit", "-q", "--allow-empty", "-m", "x"});
  r = runProcess({agent.program()}, agent.env(), repo.path);
  ASSERT_TRUE(r.ok()) << r.describe();

  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 2u);
  const auto& first = runs[0];
  EXPECT_EQ(first.dir, agent.recordDir() + "/run-1");
  EXPECT_EQ(first.args, args);
  EXPECT_EQ(first.env.at("E2E_MULTILINE"), "a\nb=c");
  EXPECT_EQ(first.env.at("FAKE_CLAUDE_MODE"), "ok");
  EXPECT_EQ(first.pwd, "/inherited/pwd");
  EXPECT_EQ(first.cwd, realPath(plain.path));
  EXPECT_EQ(first.branch, "");
  EXPECT_EQ(first.stdinText, "");
  EXPECT_EQ(first.stdinPath, "/dev/null");
  EXPECT_TRUE(first.started);
  EXPECT_TRUE(first.done);

  EXPECT_EQ(runs[1].dir, agent.recordDir() + "/run-2");
  EXPECT_TRUE(runs[1].args.empty());
  EXPECT_EQ(runs[1].branch, "topic");
  EXPECT_EQ(runs[1].cwd, realPath(repo.path));
}

TEST(E2EHarness, FakeAgentModes) {
  struct Case {
    std::string mode;
    int status;
    bool done;
    std::vector<std::string> output;
  };
  const std::vector<Case> cases = {
      {"ok", 0, true, {}},
      {"fail", 1, true, {e2e::kFakeAgentStdout, e2e::kFakeAgentStderr}},
      {"exit:7", 7, true, {}},
      {"sleep:0.2", 0, true, {}},
      {"child-sleep:0.1", 0, true, {}},
      {"sleep:soon", 64, false, {"bad duration 'soon'"}},
      {"dance", 64, false, {"unknown FAKE_CLAUDE_MODE 'dance'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    e2e::FakeAgent agent;
    ASSERT_TRUE(agent.ok());
    auto r = runProcess({agent.program(), "-p", "x"}, agent.env(c.mode), "", 30s);
    ASSERT_TRUE(r.started && !r.timedOut) << r.describe();
    EXPECT_EQ(r.status, c.status) << r.describe();
    for (const auto& line : c.output) EXPECT_NE(r.output.find(line), std::string::npos) << r.describe();
    auto runs = agent.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].done, c.done);
    EXPECT_EQ(runs[0].childPid > 0, c.mode.rfind("child-sleep:", 0) == 0);
  }
}

TEST(E2EHarness, FakeAgentWaitsForAFile) {
  e2e::FakeAgent agent;
  ASSERT_TRUE(agent.ok());
  TempDir gate;
  const std::string file = gate.path + "/go";
  e2e::ProcessResult r;
  std::thread t([&] { r = runProcess({agent.program()}, agent.env("wait-file:" + file), "", 30s); });
  bool started = agent.waitForRuns(1, 10s);
  bool heldBack = started && !agent.runs()[0].done;
  writeFile(file, "");
  t.join();
  ASSERT_TRUE(started) << r.describe();
  EXPECT_TRUE(heldBack);
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_TRUE(agent.runs()[0].done);
}

TEST(E2EHarness, FakeAgentWaitsForItsOwnRelease) {
  e2e::FakeAgent agent;
  ASSERT_TRUE(agent.ok());
  e2e::ProcessResult first, second;
  std::thread a([&] { first = runProcess({agent.program()}, agent.env("wait-release"), "", 30s); });
  std::thread b([&] { second = runProcess({agent.program()}, agent.env("wait-release"), "", 30s); });
  bool started = agent.waitForRuns(2, 10s);
  if (started) {
    // Only the run whose file appears goes.
    writeFile(agent.runs()[1].dir + "/release", "");
    EXPECT_TRUE(e2e::waitUntil([&] { return agent.runs()[1].done; }, 10s));
    EXPECT_FALSE(agent.runs()[0].done);
  }
  for (const auto& run : agent.runs()) writeFile(run.dir + "/release", "");
  a.join();
  b.join();
  ASSERT_TRUE(started);
  EXPECT_TRUE(first.ok()) << first.describe();
  EXPECT_TRUE(second.ok()) << second.describe();
}

TEST(E2EHarness, KillAtTimeLimitTakesTheProcessGroup) {
  e2e::FakeAgent agent;
  ASSERT_TRUE(agent.ok());
  auto r = runProcess({agent.program()}, agent.env("child-sleep:30"), "", 500ms);
  EXPECT_TRUE(r.timedOut) << r.describe();
  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].done);
  ASSERT_GT(runs[0].childPid, 0);
  EXPECT_TRUE(e2e::waitUntil([&] { return !e2e::processAlive(runs[0].childPid); }, 5s));
}

}  // namespace
