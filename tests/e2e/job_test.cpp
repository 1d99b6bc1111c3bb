// The whole road of a delivery through the real binary: signed POST, queue,
// worker, workspace, git clone over ssh from a real sshd, branch checkout,
// prompt and the (fake) agent, with the log lines and the workspace outcome.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <set>

#include "child_process.h"
#include "fake_agent.h"
#include "git_server.h"
#include "repo_fixture.h"
#include "support.h"
#include "webhook/endpoint.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string kSecret = "e2e-secret";
const std::regex kHeader(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\u0000";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string repoJSON(const std::string& sshURL) {
  std::string r = R"({"full_name":"acme/api","name":"api","default_branch":"main")";
  if (!sshURL.empty()) r += ",\"ssh_url\":" + jsonString(sshURL);
  return r + "}";
}

std::string commentDelivery(const std::string& sshURL, int number, const std::string& body) {
  return R"({"action":"created","issue":{"number":)" + std::to_string(number) +
         R"(,"body":"the issue","user":{"login":"alice"},"html_url":"https://git.example.test/acme/api/issues/)" +
         std::to_string(number) + R"("},"comment":{"id":1,"body":)" + jsonString(body) +
         R"(,"html_url":"https://git.example.test/acme/api/issues/1#c1"},"repository":)" + repoJSON(sshURL) +
         R"(,"sender":{"login":"alice"}})";
}

std::string prDelivery(const std::string& sshURL, int number, const std::string& head) {
  return R"({"action":"opened","pull_request":{"number":)" + std::to_string(number) +
         R"(,"body":"@vorna please review","user":{"login":"bob"},"html_url":"https://git.example.test/acme/api/pulls/)" +
         std::to_string(number) + R"(","head":{"ref":)" + jsonString(head) +
         R"(,"sha":"abc"},"base":{"ref":"main"}},)" + R"("repository":)" + repoJSON(sshURL) +
         R"(,"sender":{"login":"bob"}})";
}

// The log's messages: headers removed, so a multi-line message stays one piece
// of text with its line feeds.
std::string messages(const std::string& log) {
  return std::regex_replace(log, kHeader, "$1");
}

// The line of `log` from the first `start` to its end; empty without one.
std::string lineFrom(const std::string& log, const std::string& start) {
  size_t at = log.find(start);
  if (at == std::string::npos) return "";
  return log.substr(at, log.find('\n', at) - at);
}

// The issue number a run of the agent was woken for.
int itemOf(const e2e::AgentRun& run) {
  std::smatch m;
  if (run.args.size() < 2 || !std::regex_search(run.args[1], m, std::regex(R"(on issue #(\d+))"))) return 0;
  return std::stoi(m[1]);
}

void release(const e2e::AgentRun& run) {
  writeFile(run.dir + "/release", "");
}

// The sleep a fake agent left (FAKE_CLAUDE_LEAVE) is neither running nor
// waiting to be reaped: its pid is free or someone else's. (Before it became
// sleep, a daemon was setsid, and env too for the bare one.)
bool sleepGone(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  for (const char* name : {" (sleep) ", " (setsid) ", " (env) "})
    if (stat.find(name) != std::string::npos) return false;
  return true;
}

bool sleepRunning(int pid) {
  return !sleepGone(pid) && e2e::processAlive(pid);
}

std::vector<fs::path> workspaces(const std::string& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec))
    if (e.path().filename().string().rfind("vorna-", 0) == 0) out.push_back(e.path());
  return out;
}

class JobTest : public e2e::RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    if (HasFatalFailure()) return;
    root = ws.path + "/root";
  }

  // Starts the service; `extra` overrides the defaults.
  void start(const std::string& mode = "ok", std::map<std::string, std::string> extra = {},
             const std::string& cwd = "") {
    port = freePort();
    std::map<std::string, std::string> env = serviceEnv(mode, kSecret, port, root);
    env["PWD"] = "/service/pwd";
    env["CLAUDE_CODE_AUTO_MEMORY"] = "1";
    env["VORNA_TEST_MARKER"] = "passed on";
    for (auto& [k, v] : extra) env[k] = v;
    // A parent that ignores SIGCHLD hands that down through fork and exec:
    // this test process is that parent for the moment of the fork.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    if (sigchldIgnored) ::sigaction(SIGCHLD, &ignore, &old);
    bot = std::make_unique<BotProcess>(env, cwd);
    if (sigchldIgnored) ::sigaction(SIGCHLD, &old, nullptr);
    ASSERT_TRUE(bot->waitForLog("vorna-bot listening on")) << bot->log();
  }

  int deliver(const std::string& event, const std::string& body) {
    auto r = httpExchange(
        port, postRequest("/gitea-webhook", body,
                          {{"X-Gitea-Event", event}, {"X-Gitea-Signature", hmacSha256Hex(kSecret, body)}}));
    return r ? r->status : -1;
  }

  bool waitLog(const std::string& needle, std::chrono::seconds t = std::chrono::seconds(60)) {
    return bot->waitForLog(needle, t);
  }

  std::string root;
  int port = 0;
  bool sigchldIgnored = false;  // start the service with SIGCHLD ignored
  std::unique_ptr<BotProcess> bot;
};

}  // namespace

TEST_F(JobTest, IssueCommentFromDeliveryToDone) {
  start();
  ASSERT_EQ(deliver("issue_comment",
                    commentDelivery(git.repoURL("acme/api"), 12, "@vorna why does the build fail?")),
            202);
  ASSERT_TRUE(waitLog("[job acme/api#12] done in")) << bot->log();
  std::string log = messages(bot->log());
  const std::regex road(R"(POST /gitea-webhook from 127\.0\.0\.1:\d+ event=issue_comment\n)"
                        R"(\[queue\] issue_comment on acme/api#12 — reason=mention \(by @alice\)\n)"
                        R"(\[job acme/api#12\] starting \(event=issue_comment reason=mention\)\n)"
                        R"(\$ \(cwd=([^)]+/vorna-\d+)\) git clone \S+ ([^\n]+)\n)"
                        R"(\[job acme/api#12\] done in \d[^\n]*s\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, road)) << log;
  const std::string workspace = m[1];
  EXPECT_EQ(m[2].str(), workspace + "/repo");
  EXPECT_EQ(fs::path(workspace).parent_path(), fs::path(root));

  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  ASSERT_EQ(run.args.size(), 6u);
  EXPECT_EQ(run.args[0], "-p");
  EXPECT_NE(run.args[1].find("- Repository: acme/api  (default branch: main)"), std::string::npos);
  EXPECT_NE(run.args[1].find("- Why you woke: mention on issue #12"), std::string::npos);
  EXPECT_NE(run.args[1].find("```\n@vorna why does the build fail?\n```"), std::string::npos);
  EXPECT_NE(run.args[1].find("`" + workspace + "/repo`"), std::string::npos);
  EXPECT_EQ(run.args[1].find("has been checked out for you"), std::string::npos);
  EXPECT_EQ(run.args[2], "--permission-mode");
  EXPECT_EQ(run.args[3], "bypassPermissions");
  EXPECT_EQ(run.args[4], "--setting-sources");
  EXPECT_EQ(run.args[5], "user");
  EXPECT_EQ(fs::path(run.cwd), fs::path(workspace + "/repo"));  // the workspace is gone by now
  EXPECT_EQ(run.branch, "main");
  EXPECT_EQ(run.stdinPath, "/dev/null");
  EXPECT_EQ(run.stdinText, "");
  // The whole environment, the auto-memory switch replaced, PWD left as the service's.
  EXPECT_EQ(run.env.at("CLAUDE_CODE_AUTO_MEMORY"), "0");
  EXPECT_EQ(run.env.at("VORNA_TEST_MARKER"), "passed on");
  EXPECT_EQ(run.env.at("GIT_SSH_COMMAND"), git.sshCommand());
  EXPECT_EQ(run.pwd, "/service/pwd");
  EXPECT_EQ(run.env.count("VORNA_WEBHOOK_SECRET"), 0u) << "the webhook secret must not reach the agent";
  // Success removes the workspace.
  EXPECT_FALSE(fs::exists(workspace));
  EXPECT_TRUE(workspaces(root).empty());
}

TEST_F(JobTest, AutoMemorySwitchIsSetOnce) {
  start();
  ASSERT_EQ(deliver("issue_comment", commentDelivery(git.repoURL("acme/api"), 3, "@vorna hi")), 202);
  ASSERT_TRUE(waitLog("[job acme/api#3] done in")) << bot->log();
  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  std::string env = readFile(runs[0].dir + "/env");
  size_t count = 0;
  for (size_t p = 0; (p = env.find("CLAUDE_CODE_AUTO_MEMORY=", p)) != std::string::npos; p++) count++;
  EXPECT_EQ(count, 1u);
}

TEST_F(JobTest, PullRequestHeadBranchIsCheckedOut) {
  start();
  ASSERT_EQ(deliver("pull_request", prDelivery(git.repoURL("acme/api"), 7, "feature-x")), 202);
  ASSERT_TRUE(waitLog("[job acme/api#7] done in")) << bot->log();
  std::string log = messages(bot->log());
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\$ \(cwd=[^)]+/repo\) git fetch origin feature-x\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\$ \(cwd=[^)]+/repo\) git checkout feature-x --\n)")))
      << log;
  EXPECT_EQ(log.find("warn:"), std::string::npos) << log;
  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].branch, "feature-x");
  EXPECT_NE(
      runs[0].args[1].find(
          "- The PR head branch `feature-x` has been checked out for you (instead of the default branch)."),
      std::string::npos);
}

TEST_F(JobTest, ReplyOnBotsPullRequestWorksOnItsBranch) {
  start();
  std::string body = readFile(std::string(VORNA_FIXTURES_DIR) + "/gitea/issue_comment-created-pr.json");
  body = std::regex_replace(body, std::regex(R"("ssh_url": "[^"]*")"),
                            "\"ssh_url\": " + jsonString(git.repoURL("acme/api")));
  body = std::regex_replace(body, std::regex(R"("ref": "vorna/pin-libfoo")"), R"("ref": "feature-x")");
  ASSERT_EQ(deliver("issue_comment", body), 202);
  ASSERT_TRUE(waitLog("[job acme/api#15] done in")) << bot->log();
  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].branch, "feature-x");
  EXPECT_NE(runs[0].args[1].find("- Why you woke: reply_on_vorna_pr on pull request #15"), std::string::npos);
}

TEST_F(JobTest, FailingAgentKeepsItsWorkspace) {
  start("fail");
  ASSERT_EQ(deliver("issue_comment", commentDelivery(git.repoURL("acme/api"), 12, "@vorna go")), 202);
  ASSERT_TRUE(waitLog("[job acme/api#12] FAILED after")) << bot->log();
  std::string log = messages(bot->log());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m,
      std::regex(
          R"(\[workspace\] preserved at (\S+)\n\[job acme/api#12\] FAILED after \d[^:]*s: claude: exit status 1\n)")))
      << log;
  EXPECT_TRUE(fs::exists(m[1].str() + "/repo/README"));
  // The agent's own output goes straight through: standard output and standard error.
  EXPECT_NE(bot->stdoutText().find(e2e::kFakeAgentStdout), std::string::npos);
  EXPECT_NE(bot->log().find(e2e::kFakeAgentStderr), std::string::npos);
}

TEST_F(JobTest, TimeLimitKillsTheAgentAndWhatItStarted) {
  start("child-sleep:60", {{"VORNA_JOB_TIMEOUT", "2s"}});
  ASSERT_EQ(deliver("issue_comment", commentDelivery(git.repoURL("acme/api"), 12, "@vorna go")), 202);
  ASSERT_TRUE(waitLog("[job acme/api#12] FAILED after")) << bot->log();
  std::string log = messages(bot->log());
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(\[workspace\] preserved at \S+\n\[job acme/api#12\] FAILED after \d[^:]*s: claude: signal: killed at the time limit \(2s\)\n)")))
      << log;
  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].done);
  ASSERT_GT(runs[0].childPid, 0);
  EXPECT_TRUE(e2e::waitUntil([&] { return !e2e::processAlive(runs[0].childPid); }, std::chrono::seconds(10)))
      << "the agent's child outlived the time limit";
}

TEST_F(JobTest, ZeroLimitStartsNoAgent) {
  start("ok", {{"VORNA_JOB_TIMEOUT", "0s"}});
  ASSERT_EQ(deliver("issue_comment", commentDelivery(git.repoURL("acme/api"), 12, "@vorna go")), 202);
  ASSERT_TRUE(waitLog("[job acme/api#12] FAILED after")) << bot->log();
  std::string log = messages(bot->log());
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(\[workspace\] preserved at \S+\n\[job acme/api#12\] FAILED after [^:]+: claude: context deadline exceeded\n)")))
      << log;
  EXPECT_TRUE(agent.runs().empty());
  EXPECT_EQ(workspaces(root).size(), 1u);
}

TEST_F(JobTest, CloneFailureSpansLinesAndRemovesTheWorkspace) {
  start();
  const std::string url = git.repoURL("acme/missing");
  ASSERT_EQ(deliver("issue_comment", commentDelivery(url, 12, "@vorna go")), 202);
  ASSERT_TRUE(waitLog("[job acme/api#12] FAILED after")) << bot->log();
  std::string log = messages(bot->log());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m,
      std::regex(
          R"(\[job acme/api#12\] FAILED after [^:]+: clone: git clone (\S+) (\S+/vorna-\d+/repo): exit status 128\n([^\n]+\n)+)")))
      << log;
  EXPECT_EQ(m[1].str(), url);
  EXPECT_NE(m[0].str().find("fatal:"), std::string::npos) << "git's own message follows the line feed";
  EXPECT_EQ(log.find("[workspace] preserved"), std::string::npos);
  EXPECT_TRUE(workspaces(root).empty());
  EXPECT_TRUE(agent.runs().empty());
}

TEST_F(JobTest, UnusableSshUrlFailsWithoutGit) {
  start();
  struct Case {
    std::string url;
    int number;
    std::string error;
  };
  const Case cases[] = {
      {"", 21, "repository has no ssh_url; cannot clone"},
      {"-oProxyCommand=touch " + ws.path + "/pwned", 22, "clone: ssh_url \"-oProxyCommand=touch "},
      // git would get what comes before the NUL, a URL that works.
      {git.repoURL("acme/api") + std::string("\0 --upload-pack=touch ", 22) + ws.path + "/pwned", 23,
       "clone: ssh_url \"" + git.repoURL("acme/api") + "\\x00 --upload-pack=touch " + ws.path +
           "/pwned\" contains a NUL character; refusing to pass it to git\n"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(deliver("issue_comment", commentDelivery(c.url, c.number, "@vorna go")), 202);
    std::string tag = "[job acme/api#" + std::to_string(c.number) + "] FAILED after ";
    ASSERT_TRUE(waitLog(tag)) << bot->log();
    std::string log = messages(bot->log());
    size_t at = log.find(tag);
    EXPECT_NE(log.find(": " + c.error, at), std::string::npos) << log;
  }
  std::string log = messages(bot->log());
  EXPECT_EQ(log.find("git clone"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(ws.path + "/pwned"));
  EXPECT_TRUE(workspaces(root).empty());
  EXPECT_TRUE(agent.runs().empty());
}

TEST_F(JobTest, UnusableHeadBranchLeavesTheDefaultBranch) {
  ASSERT_TRUE(git.deleteBranch("acme/api", "feature-x")) << git.error();
  start();
  ASSERT_EQ(deliver("pull_request", prDelivery(git.repoURL("acme/api"), 8, "feature-x")), 202);
  ASSERT_TRUE(waitLog("[job acme/api#8] done in")) << bot->log();
  ASSERT_EQ(deliver("pull_request", prDelivery(git.repoURL("acme/api"), 9, "-x")), 202);
  ASSERT_TRUE(waitLog("[job acme/api#9] done in")) << bot->log();
  std::string log = messages(bot->log());
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[job\] warn: fetch feature-x: git fetch origin feature-x: exit status \d+\n)")))
      << log;
  EXPECT_EQ(log.find("git checkout"), std::string::npos) << log;
  EXPECT_NE(log.find("[job] warn: fetch -x: "), std::string::npos) << log;
  EXPECT_EQ(log.find("git fetch origin -x"), std::string::npos) << log;
  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) EXPECT_EQ(run.branch, "main");
  // The prompt names the branch it was asked about, and says where the clone is instead.
  EXPECT_NE(
      runs[0].args[1].find("- The PR head branch `feature-x` could not be checked out: the clone is on the "
                           "default branch `main`.\n"),
      std::string::npos);
  EXPECT_NE(runs[1].args[1].find("- The PR head branch `-x` could not be checked out: "), std::string::npos);
  for (const auto& run : runs) EXPECT_EQ(run.args[1].find("has been checked out"), std::string::npos);
}

TEST_F(JobTest, HeadBranchIsCheckedOutAsABranchOrNotAtAll) {
  // A folder on the default branch and a branch of the same name: `git checkout docs` is ambiguous.
  ASSERT_TRUE(git.commitFiles("acme/api", "main", "main", {{"docs/guide.md", "A guide.\n"}})) << git.error();
  ASSERT_TRUE(git.commitFiles("acme/api", "main", "docs", {{"docs/guide.md", "A better guide.\n"}}))
      << git.error();
  start();
  struct Case {
    int number;
    std::string head;
    std::string branch;  // what the agent finds checked out
    std::string bullet;
    std::string warning;  // "": none
  };
  const Case cases[] = {
      {81, "docs", "docs",
       "- The PR head branch `docs` has been checked out for you (instead of the default branch).\n", ""},
      // git would get "feature-x", which exists, and the prompt would be cut at the NUL.
      {82, std::string("feature-x\0x", 11), "main",
       "- The PR head branch `feature-x\uFFFDx` could not be checked out: the clone is on the default branch "
       "`main`.\n",
       "[job] warn: fetch feature-x\\x00x: branch name contains a NUL character; not passed to git\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    ASSERT_EQ(deliver("pull_request", prDelivery(git.repoURL("acme/api"), c.number, c.head)), 202);
    ASSERT_TRUE(waitLog("[job acme/api#" + std::to_string(c.number) + "] done in")) << bot->log();
  }
  std::string log = messages(bot->log());
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\$ \(cwd=[^)]+/repo\) git checkout docs --\n)"))) << log;
  EXPECT_EQ(log.find("warn: checkout"), std::string::npos) << log;
  EXPECT_EQ(log.find("git fetch origin feature-x"), std::string::npos) << log;
  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 2u);
  for (size_t i = 0; i < runs.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.number);
    EXPECT_EQ(runs[i].branch, c.branch);
    EXPECT_NE(runs[i].args[1].find(c.bullet), std::string::npos) << runs[i].args[1];
    if (!c.warning.empty()) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
  }
}

TEST_F(JobTest, RelativeWorkspaceRoot) {
  TempDir cwd;
  start("ok", {{"VORNA_WORKSPACE", "ws"}}, cwd.path);
  ASSERT_EQ(deliver("issue_comment", commentDelivery(git.repoURL("acme/api"), 12, "@vorna go")), 202);
  ASSERT_TRUE(waitLog("[job acme/api#12] done in")) << bot->log();
  std::string log = messages(bot->log());
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\\$ \\(cwd=ws/vorna-\\d+\\) git clone \\S+ " + cwd.path + "/ws/vorna-\\d+/repo\n")))
      << log;
  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(fs::path(runs[0].cwd).parent_path().parent_path(), fs::canonical(cwd.path + "/ws"));
  EXPECT_EQ(runs[0].branch, "main");
}

TEST_F(JobTest, JobsRunOneAtATimeInArrivalOrder) {
  const std::string gate = ws.path + "/gate";
  start("wait-file:" + gate);
  const int numbers[] = {31, 32, 32, 33};
  for (int n : numbers)
    ASSERT_EQ(deliver("issue_comment", commentDelivery(git.repoURL("acme/api"), n, "@vorna go")), 202);
  // The first job holds the worker; nothing else starts meanwhile.
  ASSERT_TRUE(agent.waitForRuns(1)) << bot->log();
  EXPECT_EQ(agent.runs().size(), 1u);
  writeFile(gate, "");
  ASSERT_TRUE(waitLog("[job acme/api#33] done in")) << bot->log();
  std::string log = messages(bot->log());
  std::vector<std::string> starts;
  std::regex starting(R"(\[job (acme/api#\d+)\] (starting|done in))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), starting); it != std::sregex_iterator(); ++it)
    starts.push_back((*it)[1].str() + " " + (*it)[2].str());
  const std::vector<std::string> want = {
      "acme/api#31 starting", "acme/api#31 done in", "acme/api#32 starting", "acme/api#32 done in",
      "acme/api#32 starting", "acme/api#32 done in", "acme/api#33 starting", "acme/api#33 done in"};
  EXPECT_EQ(starts, want) << log;
  EXPECT_EQ(agent.runs().size(), 4u);
}

TEST_F(JobTest, InheritedIgnoredSigchldDoesNotHideHowJobsEnd) {
  sigchldIgnored = true;
  struct Case {
    std::string mode;
    int number;
    std::string last;  // the job's last line, up to its duration
    std::string tail;  // and after it
  };
  const Case cases[] = {
      {"fail", 12, "[job acme/api#12] FAILED after ", ": claude: exit status 1"},
      {"exit:0", 13, "[job acme/api#13] done in ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    start(c.mode);
    ASSERT_EQ(deliver("issue_comment", commentDelivery(git.repoURL("acme/api"), c.number, "@vorna go")), 202);
    ASSERT_TRUE(waitLog(c.last)) << bot->log();
    std::string log = messages(bot->log());
    std::string line = lineFrom(log, c.last);
    EXPECT_TRUE(line.ends_with(c.tail)) << line;
    // The clone was waited for as well.
    EXPECT_EQ(log.find("exit status unknown"), std::string::npos) << log;
  }
  EXPECT_EQ(agent.runs().size(), 2u);
}

TEST_F(JobTest, TwoWorkersRunTwoItemsAtOnceButOneItemInOrder) {
  start("wait-release", {{"VORNA_WORKERS", "2"}});
  ASSERT_TRUE(waitLog("running up to 2 jobs at once (VORNA_WORKERS)")) << bot->log();
  std::string log = messages(bot->log());
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(R"((^|\n)vorna-bot listening on [^\n]+\nrunning up to 2 jobs at once \(VORNA_WORKERS\)\n)")))
      << log;
  const std::string url = git.repoURL("acme/api");
  for (int n : {41, 41, 42}) ASSERT_EQ(deliver("issue_comment", commentDelivery(url, n, "@vorna go")), 202);
  // The first job of #41 and the job of #42 run together; the second of #41 waits for its item.
  ASSERT_TRUE(agent.waitForRuns(2)) << bot->log();
  auto runs = agent.runs();
  ASSERT_EQ((std::set<int>{itemOf(runs[0]), itemOf(runs[1])}), (std::set<int>{41, 42})) << bot->log();
  const e2e::AgentRun firstOf41 = itemOf(runs[0]) == 41 ? runs[0] : runs[1];
  release(itemOf(runs[0]) == 42 ? runs[0] : runs[1]);
  ASSERT_TRUE(waitLog("[job acme/api#42] done in")) << bot->log();
  // A worker is free now, but #41 is still busy: a job for another item goes first.
  ASSERT_EQ(deliver("issue_comment", commentDelivery(url, 43, "@vorna go")), 202);
  ASSERT_TRUE(agent.waitForRuns(3)) << bot->log();
  EXPECT_EQ(itemOf(agent.runs()[2]), 43) << bot->log();
  release(firstOf41);
  ASSERT_TRUE(agent.waitForRuns(4)) << bot->log();
  runs = agent.runs();
  EXPECT_EQ(itemOf(runs[3]), 41);
  release(runs[2]);
  release(runs[3]);
  ASSERT_TRUE(
      e2e::waitUntil([&] { return occurrences(bot->log(), "] done in ") == 4; }, std::chrono::seconds(60)))
      << bot->log();

  log = messages(bot->log());
  std::vector<std::string> of41;
  std::regex events(R"(\[job acme/api#41\] (starting|done in))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), events); it != std::sregex_iterator(); ++it)
    of41.push_back((*it)[1].str());
  EXPECT_EQ(of41, (std::vector<std::string>{"starting", "done in", "starting", "done in"})) << log;
  // Every line of a job carries its tag: the four clones' command lines too.
  EXPECT_FALSE(std::regex_search(log, std::regex(R"((^|\n)\$ \(cwd=)"))) << log;
  std::multiset<int> cloned;
  std::regex clone(R"(\n\[job acme/api#(\d+)\] \$ \(cwd=[^)]+\) git clone )");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), clone); it != std::sregex_iterator(); ++it)
    cloned.insert(std::stoi((*it)[1].str()));
  EXPECT_EQ(cloned, (std::multiset<int>{41, 41, 42, 43})) << log;
  EXPECT_TRUE(workspaces(root).empty());
}

TEST_F(JobTest, TwoWorkersKeepTheQueueBound) {
  start("wait-release", {{"VORNA_WORKERS", "2"}});
  const std::string url = git.repoURL("acme/api");
  for (int n : {41, 42}) ASSERT_EQ(deliver("issue_comment", commentDelivery(url, n, "@vorna go")), 202);
  ASSERT_TRUE(agent.waitForRuns(2)) << bot->log();
  // Both workers are busy. Some of the waiting jobs also wait for their item
  // (#41, #42), each item holding its whole share; without an ssh_url each
  // ends at once when its turn comes.
  for (size_t i = 0; i < JobQueue::kCapacity; i++) {
    const int share = static_cast<int>(i / JobQueue::kItemCapacity);
    const int n = share < 2 ? 41 + share : 60 + share;
    ASSERT_EQ(deliver("issue_comment", commentDelivery("", n, "@vorna go")), 202) << n << " " << i;
  }
  EXPECT_EQ(deliver("issue_comment", commentDelivery("", 51, "@vorna go")), 503);
  ASSERT_TRUE(waitLog("[queue] FULL \u2014 dropping issue_comment on acme/api\n")) << bot->log();
  for (const auto& run : agent.runs()) release(run);
  ASSERT_TRUE(
      e2e::waitUntil([&] { return occurrences(bot->log(), "] FAILED after ") == JobQueue::kCapacity; },
                     std::chrono::seconds(60)))
      << bot->log();
  ASSERT_TRUE(
      e2e::waitUntil([&] { return occurrences(bot->log(), "] done in ") == 2; }, std::chrono::seconds(60)))
      << bot->log();
  std::string log = messages(bot->log());
  EXPECT_EQ(occurrences(log, "] FAILED after "), JobQueue::kCapacity);
  EXPECT_EQ(occurrences(log, ": repository has no ssh_url; cannot clone\n"), JobQueue::kCapacity);
  EXPECT_EQ(log.find("[job acme/api#51]"), std::string::npos);
  EXPECT_EQ(agent.runs().size(), 2u);
}

TEST_F(JobTest, OneItemCannotTakeTheQueueFromTheOthers) {
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "with the journal" : "without the journal");
    TempDir state;
    std::map<std::string, std::string> extra = {{"VORNA_WORKERS", "4"}};
    if (journal) extra["VORNA_STATE_DIR"] = state.path;
    start("wait-release", extra);
    const std::string url = git.repoURL("acme/api");
    const std::size_t before = agent.runs().size();
    ASSERT_EQ(deliver("issue_comment", commentDelivery(url, 41, "@vorna go")), 202);
    ASSERT_TRUE(agent.waitForRuns(before + 1)) << bot->log();
    // Its share waits behind the running job (each body its own, so that none is a replay).
    for (int i = 0; i < 8; i++)
      ASSERT_EQ(deliver("issue_comment", commentDelivery("", 41, "@vorna go " + std::to_string(i))), 202)
          << i;
    EXPECT_EQ(deliver("issue_comment", commentDelivery("", 41, "@vorna go again")), 503);
    ASSERT_TRUE(
        waitLog("[queue] FULL \u2014 dropping issue_comment on acme/api: 8 jobs already waiting on "
                "acme/api#41\n"))
        << bot->log();
    // Another item is still taken, and an idle worker runs it at once.
    ASSERT_EQ(deliver("issue_comment", commentDelivery(url, 42, "@vorna go")), 202);
    ASSERT_TRUE(agent.waitForRuns(before + 2)) << bot->log();
    EXPECT_EQ(itemOf(agent.runs()[before + 1]), 42);
    for (std::size_t r = before; r < before + 2; r++) release(agent.runs()[r]);
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
          return occurrences(bot->log(), "] done in ") == 2 &&
                 occurrences(bot->log(), "] FAILED after ") == 8;
        },
        std::chrono::seconds(60)))
        << bot->log();
    EXPECT_EQ(occurrences(bot->log(), "[queue] FULL"), 1u) << bot->log();
    bot.reset();
  }
}

TEST_F(JobTest, AControlCharacterInTheRepositoryNameCannotForgeAJobLine) {
  start("ok", {{"VORNA_WORKERS", "2"}});
  const std::string forged = "acme/api\n2001/01/01 00:00:00 [job acme/api#7] done in 1s\n";
  std::string body = commentDelivery("", 12, "@vorna go");
  const std::string name = R"("full_name":"acme/api")";
  body.replace(body.find(name), name.size(), "\"full_name\":" + jsonString(forged));
  ASSERT_EQ(deliver("issue_comment", body), 202);
  ASSERT_TRUE(waitLog("] FAILED after ")) << bot->log();
  const std::string log = bot->log();
  const std::string tag = "[job acme/api\\n2001/01/01 00:00:00 [job acme/api#7] done in 1s\\n#12] ";
  EXPECT_EQ(occurrences(log, tag + "starting (event=issue_comment reason=mention)\n"), 1u) << log;
  EXPECT_EQ(occurrences(log, tag + "FAILED after "), 1u) << log;
  const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  for (const std::string& line : lines(log)) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    EXPECT_NE(line.rfind("2001/", 0), 0u) << "a forged line: " << line;
  }
}

TEST_F(JobTest, NothingTheAgentStartedOutlivesTheJob) {
  struct Case {
    std::string mode;
    std::map<std::string, std::string> extra;
    int number;
    std::string last;  // the job's last line, up to its duration
    std::string tail;  // and after it
  };
  const Case cases[] = {
      {"ok", {}, 61, "[job acme/api#61] done in ", ""},
      // The agent's own end, not that of something it left.
      {"fail", {}, 62, "[job acme/api#62] FAILED after ", ": claude: exit status 1"},
      {"sleep:60",
       {{"VORNA_JOB_TIMEOUT", "2s"}},
       63,
       "[job acme/api#63] FAILED after ",
       ": claude: signal: killed at the time limit (2s)"},
      // Killed by something else, as by the out-of-memory killer: no time limit named.
      {"killed", {}, 64, "[job acme/api#64] FAILED after ", ": claude: signal: killed"},
  };
  size_t runCount = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto extra = c.extra;
    extra["FAKE_CLAUDE_LEAVE"] = "child daemon bare-daemon";
    start(c.mode, extra);
    ASSERT_EQ(deliver("issue_comment", commentDelivery(git.repoURL("acme/api"), c.number, "@vorna go")), 202);
    ASSERT_TRUE(waitLog(c.last)) << bot->log();
    std::string log = messages(bot->log());
    std::string line = lineFrom(log, c.last);
    EXPECT_TRUE(line.ends_with(c.tail)) << line;

    auto runs = agent.runs();
    ASSERT_EQ(runs.size(), ++runCount);
    const auto& left = runs.back().left;
    ASSERT_EQ(left.size(), 3u) << runs.back().dir;
    // Ended and reaped by the time the job's last line is written.
    for (const auto& [what, pid] : left)
      EXPECT_TRUE(sleepGone(pid)) << what << " " << pid << " outlived the job";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        log, m, std::regex(R"(\n\[job\] ended (\d) processes left running after claude: ([^\n]+)\n)")))
        << log;
    // At the time limit the child dies with the agent's group; the daemons left it.
    if (c.mode != "sleep:60") {
      EXPECT_EQ(m[1].str(), "3") << log;
    }
    // Named as they were when ended: a daemon may not have become sleep yet.
    for (const char* what : {"daemon", "bare-daemon"})
      EXPECT_NE(m[2].str().find(" (pid " + std::to_string(left.at(what)) + ")"), std::string::npos) << log;
  }
}

TEST_F(JobTest, TwoWorkersEndEachJobsLeftoversAndNoOthers) {
  start("wait-release", {{"VORNA_WORKERS", "2"}, {"FAKE_CLAUDE_LEAVE", "child daemon bare-daemon"}});
  const std::string url = git.repoURL("acme/api");
  for (int n : {71, 72}) ASSERT_EQ(deliver("issue_comment", commentDelivery(url, n, "@vorna go")), 202);
  ASSERT_TRUE(agent.waitForRuns(2)) << bot->log();
  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 2u);
  const e2e::AgentRun first = itemOf(runs[0]) == 71 ? runs[0] : runs[1];
  const e2e::AgentRun second = itemOf(runs[0]) == 71 ? runs[1] : runs[0];
  ASSERT_EQ(first.left.size(), 3u);
  ASSERT_EQ(second.left.size(), 3u);

  release(first);
  ASSERT_TRUE(waitLog("[job acme/api#71] done in")) << bot->log();
  // Its session and its marker tell the first job's own; the second job's all run on.
  EXPECT_TRUE(sleepGone(first.left.at("child")));
  EXPECT_TRUE(sleepGone(first.left.at("daemon")));
  for (const auto& [what, pid] : second.left) EXPECT_TRUE(sleepRunning(pid)) << what << " of the running job";
  // A daemon without the marker is nobody's for sure while another job runs:
  // it ends with the last running job.
  release(second);
  ASSERT_TRUE(waitLog("[job acme/api#72] done in")) << bot->log();
  for (const auto& run : {first, second})
    for (const auto& [what, pid] : run.left) EXPECT_TRUE(sleepGone(pid)) << what << " " << pid;
}

TEST_F(JobTest, OnlyTheNewestFailedWorkspacesAreKept) {
  start("fail", {{"VORNA_KEEP_FAILED", "1"}});
  for (int n : {91, 92}) {
    ASSERT_EQ(deliver("issue_comment", commentDelivery(git.repoURL("acme/api"), n, "@vorna go")), 202);
    ASSERT_TRUE(waitLog("[job acme/api#" + std::to_string(n) + "] FAILED after")) << bot->log();
  }
  std::string log = messages(bot->log());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m,
      std::regex(
          R"(\[workspace\] preserved at (\S+)\n\[job acme/api#91\] FAILED after [^\n]+\n(?:[^\n]*\n)*?)"
          R"(\[workspace\] preserved at (\S+)\n\[workspace\] removed (\S+) to keep the 1 newest failed workspace\n)"
          R"(\[job acme/api#92\] FAILED after )")))
      << log;
  EXPECT_EQ(m[3].str(), m[1].str());
  EXPECT_EQ(workspaces(root), std::vector<fs::path>{m[2].str()});
}

TEST_F(JobTest, RepoCacheGivesTheAgentThePlainClone) {
  const std::string cache = ws.path + "/mirrors";
  start("wait-release", {{"VORNA_REPO_CACHE", cache}});
  ASSERT_TRUE(waitLog("repository mirrors in " + cache + " (VORNA_REPO_CACHE)")) << bot->log();
  const std::string url = git.repoURL("acme/api");
  const std::map<std::string, std::string> gitEnv = {{"GIT_SSH_COMMAND", git.sshCommand()},
                                                     {"GIT_CONFIG_NOSYSTEM", "1"},
                                                     {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  auto gitIn = [&](const std::string& dir, std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = e2e::runProcess(argv, gitEnv, dir, std::chrono::seconds(60));
    EXPECT_TRUE(r.ok()) << r.describe();
    return r.output;
  };
  auto view = [&](const std::string& clone) {
    return gitIn(clone, {"branch", "-a"}) + gitIn(clone, {"remote", "-v"}) +
           gitIn(clone, {"config", "--get-regexp", "^(remote|branch)\\."});
  };
  gitIn("", {"clone", "-q", url, ws.path + "/plain"});

  // The first job makes the mirror; the agent's clone is the plain clone, and its push reaches Gitea.
  ASSERT_EQ(deliver("issue_comment", commentDelivery(url, 1, "@vorna go")), 202);
  ASSERT_TRUE(agent.waitForRuns(1)) << bot->log();
  const std::string first = agent.runs()[0].cwd;
  EXPECT_EQ(gitIn(first, {"remote", "get-url", "origin"}), url + "\n");
  EXPECT_EQ(view(first), view(ws.path + "/plain"));
  EXPECT_EQ(agent.runs()[0].branch, "main");
  gitIn(first, {"checkout", "-q", "-b", "vorna/fix-1"});
  writeFile(first + "/fix.txt", "fixed\n");
  gitIn(first, {"add", "fix.txt"});
  gitIn(first, {"commit", "-q", "-m", "Fix"});
  gitIn(first, {"push", "-q", "origin", "vorna/fix-1"});
  EXPECT_EQ(git.branchHead("acme/api", "vorna/fix-1") + "\n", gitIn(first, {"rev-parse", "HEAD"}));
  release(agent.runs()[0]);
  ASSERT_TRUE(waitLog("[job acme/api#1] done in")) << bot->log();

  // New commits on the server; a pull request job: the mirror brings main, the job's own fetch the branch.
  gitIn("", {"clone", "-q", git.repoPath("acme/api"), ws.path + "/scratch"});
  writeFile(ws.path + "/scratch/new.txt", "new\n");
  gitIn(ws.path + "/scratch", {"add", "new.txt"});
  gitIn(ws.path + "/scratch", {"commit", "-q", "-m", "New"});
  gitIn(ws.path + "/scratch", {"push", "-q", "origin", "main"});
  const std::string main = git.branchHead("acme/api", "main");
  ASSERT_EQ(deliver("pull_request", prDelivery(url, 7, "feature-x")), 202);
  ASSERT_TRUE(agent.waitForRuns(2)) << bot->log();
  const auto second = agent.runs()[1];
  EXPECT_EQ(second.branch, "feature-x");
  EXPECT_EQ(gitIn(second.cwd, {"rev-parse", "origin/main", "origin/vorna/fix-1"}),
            main + "\n" + git.branchHead("acme/api", "vorna/fix-1") + "\n");
  release(second);
  ASSERT_TRUE(waitLog("[job acme/api#7] done in")) << bot->log();
  std::string log = messages(bot->log());
  EXPECT_EQ(occurrences(log, " git -c core.hooksPath=/dev/null clone --mirror "), 1u) << log;
  EXPECT_EQ(occurrences(log, " fetch --prune -- " + url + " +refs/*:refs/*\n"), 1u) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\$ \(cwd=[^)]+/repo\) git fetch origin feature-x\n)")))
      << log;
  EXPECT_EQ(log.find("warn:"), std::string::npos) << log;

  // A damaged mirror: a warning, the plain clone, and the job runs as ever.
  std::string mirror;
  for (const auto& e : fs::directory_iterator(cache))
    if (e.path().extension() == ".git") mirror = e.path();
  ASSERT_FALSE(mirror.empty());
  fs::remove(mirror + "/HEAD");
  ASSERT_EQ(deliver("issue_comment", commentDelivery(url, 2, "@vorna again")), 202);
  ASSERT_TRUE(agent.waitForRuns(3)) << bot->log();
  EXPECT_EQ(gitIn(agent.runs()[2].cwd, {"rev-parse", "HEAD"}), main + "\n");
  release(agent.runs()[2]);
  ASSERT_TRUE(waitLog("[job acme/api#2] done in")) << bot->log();
  log = messages(bot->log());
  EXPECT_NE(
      log.find("\n[mirror] warn: cloning over SSH instead (mirror moved aside to " + mirror + ".aside-"),
      std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\$ \(cwd=[^)]+\) git clone \S+ \S+/repo\n\[job acme/api#2\] done in)")))
      << log;
  EXPECT_FALSE(fs::exists(mirror));
  EXPECT_TRUE(workspaces(root).empty());
}
