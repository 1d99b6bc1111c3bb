// Unfinished work saved at the time limit (VORNA_SAVE_PARTIAL), through the
// real binary: a fake agent that works in the clone and then sleeps past a
// 2 s limit, the repository behind a real sshd, the fake Gitea for the
// failure comment.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "child_process.h"
#include "delivery.h"
#include "fake_gitea.h"
#include "repo_fixture.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

const std::string kSecret = "e2e-partial-secret";
const std::string kToken = "e2e-partial-t0ken";
const std::string kHTMLURL = "https://git.example.test/acme/api";
constexpr std::chrono::seconds kJobWait{60};

// A comment summoning vorna on issue #12 of acme/api, whose page is kHTMLURL.
std::string summons(const std::string& sshURL) {
  const std::string issueURL = kHTMLURL + "/issues/12";
  return json::serialize(json::object{
      {"action", "created"},
      {"issue",
       {{"number", 12}, {"body", "the issue"}, {"user", {{"login", "alice"}}}, {"html_url", issueURL}}},
      {"comment",
       {{"id", 1}, {"body", "@vorna go"}, {"user", {{"login", "alice"}}}, {"html_url", issueURL + "#c1"}}},
      {"repository",
       {{"full_name", "acme/api"},
        {"name", "api"},
        {"default_branch", "main"},
        {"ssh_url", sshURL},
        {"html_url", kHTMLURL}}},
      {"sender", {{"login", "alice"}}}});
}

// Lines of a git command's output, without empty ones.
std::vector<std::string> outputLines(const e2e::ProcessResult& r) {
  std::vector<std::string> out;
  for (const std::string& line : lines(r.output))
    if (!line.empty()) out.push_back(line);
  return out;
}

class PartialWorkE2E : public e2e::RepoFixture {
 protected:
  void SetUp() override {
    e2e::RepoFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(gitea.ok()) << gitea.error();
  }

  // The service with saving switched on (unless `extra` empties
  // VORNA_SAVE_PARTIAL), the agent doing `work` in the clone (a shell script;
  // none when empty) and then `mode`.
  void start(const std::string& work, const std::string& mode = "sleep:60",
             std::map<std::string, std::string> extra = {}) {
    port = freePort();
    std::map<std::string, std::string> env = serviceEnv(mode, kSecret, port, ws.path + "/root");
    // Ample for work in the clone; work that pushes over SSH gets a longer
    // limit from `extra`.
    env["VORNA_JOB_TIMEOUT"] = "2s";
    env["VORNA_SAVE_PARTIAL"] = "true";
    env["VORNA_GITEA_URL"] = gitea.url();
    env["VORNA_GITEA_TOKEN"] = kToken;
    // The failure comment names the branch (the tracking comment's failed
    // state shows the same words: feedback_text_test.cpp).
    env["VORNA_PROGRESS_COMMENT"] = "false";
    env["FAKE_CLAUDE_TRAP_TERM"] = "1";
    // The user's own git configuration, which the agent can write too.
    env["HOME"] = home.path;
    if (!work.empty()) {
      writeFile(scripts.path + "/work.sh", "set -eu\n" + work);
      env["FAKE_CLAUDE_WORK"] = scripts.path + "/work.sh";
    }
    for (const auto& [k, v] : extra) {
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    limit = env.count("VORNA_JOB_TIMEOUT") ? env["VORNA_JOB_TIMEOUT"] : "";
    bot = std::make_unique<BotProcess>(env);
    ASSERT_TRUE(bot->waitForLog("vorna-bot listening on")) << bot->log();
  }

  // Summons vorna and waits until the job's failure is reported on Gitea.
  void runJobToItsEnd() {
    ASSERT_EQ(e2e::deliverSigned(port, kSecret, "issue_comment", summons(git.repoURL("acme/api"))), 202);
    ASSERT_TRUE(bot->waitForLog("[job acme/api#12] FAILED after ", kJobWait)) << bot->log();
    ASSERT_TRUE(bot->waitForLog("[feedback] failure comment on acme/api#12: 201\n", kJobWait)) << bot->log();
    ASSERT_EQ(agent.runs().size(), 1u);
    expectWorkDone();
    EXPECT_NE(bot->log().find(": claude: signal: killed at the time limit (" + limit + ")\n"),
              std::string::npos)
        << bot->log();
  }

  // The agent's work script, if any, ran to its end before the time limit.
  void expectWorkDone() const {
    if (!fs::exists(scripts.path + "/work.sh")) return;
    for (const e2e::AgentRun& run : agent.runs())
      EXPECT_TRUE(fs::exists(run.dir + "/worked")) << "the work did not end before the limit:\n"
                                                   << readFile(run.dir + "/work.log");
  }

  std::string jobId() const { return agent.runs().at(0).env.at("VORNA_JOB_ID"); }
  std::string wipBranch() const { return "vorna/wip/12-" + jobId(); }

  std::string comment() const {
    for (const RecordedRequest& r : gitea.requests())
      if (r.Target == "/api/v1/repos/acme/api/issues/12/comments")
        return std::string(r.json().at("body").as_string());
    return "";
  }

  e2e::ProcessResult originGit(const std::string& repo, std::vector<std::string> args) const {
    args.insert(args.begin(), {"git", "--git-dir=" + git.repoPath(repo)});
    return e2e::runProcess(args);
  }
  std::vector<std::string> branches(const std::string& repo = "acme/api") const {
    return outputLines(originGit(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads"}));
  }

  // The kept workspaces' clones.
  std::vector<std::string> keptClones() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ws.path + "/root", ec))
      if (e.path().filename().string().starts_with("vorna-")) out.push_back(e.path().string() + "/repo");
    return out;
  }

  FakeGitea gitea;
  TempDir home, scripts;
  int port = 0;
  std::string limit;                // VORNA_JOB_TIMEOUT of the last start
  std::unique_ptr<BotProcess> bot;  // last: stopped before what it talks to
};

// What the agent leaves: one commit of its own, an edit of a tracked file, a
// new file, and a file .gitignore keeps out.
const char* const kAgentWork = R"(
printf '*.tmp\n' > .gitignore
echo 'committed by the agent' > committed.txt
git add .gitignore committed.txt
git -c user.name=Agent -c user.email=agent@example.invalid commit -q -m 'agent: one change'
echo 'edited, not committed' >> README
echo 'new, not added' > new.txt
echo 'scratch' > scratch.tmp
)";

}  // namespace

TEST_F(PartialWorkE2E, WorkLeftAtTheTimeLimitGoesToANewBranch) {
  start(kAgentWork);
  ASSERT_TRUE(bot->waitForLog(
      "unfinished work is pushed to a vorna/wip branch at the time limit (VORNA_SAVE_PARTIAL)\n"))
      << bot->log();
  runJobToItsEnd();
  if (HasFatalFailure()) return;
  const std::string branch = wipBranch();
  ASSERT_EQ(jobId().size(), 32u);

  // Asked to end first; the work counted across both commits.
  EXPECT_TRUE(fs::exists(agent.runs()[0].dir + "/term")) << "the agent got no SIGTERM";
  EXPECT_NE(bot->log().find("[job acme/api#12] unfinished work pushed to " + branch +
                            ": 4 files changed, 2 commits\n"),
            std::string::npos)
      << bot->log();

  EXPECT_EQ(branches(), (std::vector<std::string>{"feature-x", "main", branch}));
  EXPECT_EQ(outputLines(originGit("acme/api", {"log", "--format=%s|%an <%ae>", "main.." + branch})),
            (std::vector<std::string>{
                "vorna: unfinished work on acme/api#12 at the time limit|Vorna <vorna@localhost>",
                "agent: one change|Agent <agent@example.invalid>"}));
  EXPECT_EQ(outputLines(originGit("acme/api", {"ls-tree", "-r", "--name-only", branch})),
            (std::vector<std::string>{".gitignore", "README", "committed.txt", "new.txt"}));
  EXPECT_TRUE(
      originGit("acme/api", {"show", branch + ":README"}).output.ends_with("\nedited, not committed\n"));
  EXPECT_EQ(originGit("acme/api", {"show", branch + ":new.txt"}).output, "new, not added\n");

  // The work is on Gitea: the clone is not kept.
  EXPECT_EQ(bot->log().find("[workspace] preserved at"), std::string::npos) << bot->log();
  EXPECT_TRUE(keptClones().empty());

  const std::string body = comment();
  EXPECT_NE(body.find("```\nclaude: signal: killed at the time limit (2s)\n```"), std::string::npos) << body;
  EXPECT_NE(body.find("saved on the branch [`" + branch + "`](" + kHTMLURL + "/src/branch/" + branch + ")"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("summon vorna again in a new comment that names this branch"), std::string::npos)
      << body;
}

TEST_F(PartialWorkE2E, TheTrackingCommentEndsFailedNamingTheSavedBranch) {
  start(kAgentWork, "sleep:60", {{"VORNA_PROGRESS_COMMENT", "true"}});
  ASSERT_EQ(e2e::deliverSigned(port, kSecret, "issue_comment", summons(git.repoURL("acme/api"))), 202);
  ASSERT_TRUE(bot->waitForLog("[feedback] tracking comment on acme/api#12: 201\n", kJobWait)) << bot->log();
  ASSERT_TRUE(bot->waitForLog("on acme/api#12: failed: 200\n", kJobWait)) << bot->log();
  const std::string branch = wipBranch();
  std::string ended;
  for (const RecordedRequest& r : gitea.requests())
    if (r.Method == "PATCH" && r.Target.starts_with("/api/v1/repos/acme/api/issues/comments/"))
      ended = std::string(r.json().at("body").as_string());
  EXPECT_TRUE(ended.starts_with("\u274c Failed after ")) << ended;
  EXPECT_NE(ended.find("```\nclaude: signal: killed at the time limit (2s)\n```"), std::string::npos)
      << ended;
  EXPECT_NE(ended.find("saved on the branch [`" + branch + "`](" + kHTMLURL + "/src/branch/" + branch + ")"),
            std::string::npos)
      << ended;
  EXPECT_EQ(bot->log().find("failure comment"), std::string::npos) << bot->log();
}

// Nothing that the remote lacks, or an agent that stopped by itself: no
// branch, no push, the workspace kept as for any failed run.
struct NothingSaved {
  const char* name;
  std::string work;
  std::string mode;
  std::vector<std::string> branches;  // on the origin afterwards
  std::string limit = "2s";           // VORNA_JOB_TIMEOUT
};

void PrintTo(const NothingSaved& c, std::ostream* os) {
  *os << c.name;
}

class NothingSavedE2E : public PartialWorkE2E, public ::testing::WithParamInterface<NothingSaved> {};

TEST_P(NothingSavedE2E, NoBranch) {
  const NothingSaved& c = GetParam();
  start(c.work, c.mode, {{"VORNA_JOB_TIMEOUT", c.limit}});
  ASSERT_EQ(e2e::deliverSigned(port, kSecret, "issue_comment", summons(git.repoURL("acme/api"))), 202);
  ASSERT_TRUE(bot->waitForLog("[job acme/api#12] FAILED after ", kJobWait)) << bot->log();
  ASSERT_TRUE(bot->waitForLog("[feedback] failure comment on acme/api#12: 201\n", kJobWait)) << bot->log();
  expectWorkDone();
  EXPECT_EQ(bot->log().find("] unfinished work"), std::string::npos) << bot->log();
  EXPECT_EQ(bot->log().find(" push "), std::string::npos) << bot->log();
  EXPECT_EQ(branches(), c.branches);
  EXPECT_NE(bot->log().find("[workspace] preserved at"), std::string::npos) << bot->log();
  EXPECT_EQ(keptClones().size(), 1u);
  EXPECT_NE(comment().find("Summoning vorna again retries the job."), std::string::npos) << comment();
  EXPECT_EQ(comment().find("vorna/wip/"), std::string::npos) << comment();
}

INSTANTIATE_TEST_SUITE_P(
    PartialWork, NothingSavedE2E,
    ::testing::Values(NothingSaved{"NothingChanged", "", "sleep:60", {"feature-x", "main"}},
                      NothingSaved{"OnlyIgnoredFiles",
                                   "printf '*.tmp\\n' >> .git/info/exclude\necho x > build.tmp\n",
                                   "sleep:60",
                                   {"feature-x", "main"}},
                      NothingSaved{"WorkPushedByTheAgent",
                                   std::string(kAgentWork) +
                                       "git add -A\n"
                                       "git -c user.name=A -c user.email=a@example.invalid "
                                       "commit -q -m rest\n"
                                       "git push -q origin HEAD:refs/heads/vorna/fix\n",
                                   "sleep:60",
                                   {"feature-x", "main", "vorna/fix"},
                                   "6s"},
                      NothingSaved{"AgentEndedByItself", kAgentWork, "fail", {"feature-x", "main"}}),
    [](const ::testing::TestParamInfo<NothingSaved>& info) { return std::string(info.param.name); });

// The agent armed every hook, a file system monitor, a filter driver, its own
// ssh command and remote URL, in the clone's configuration, in one it
// includes and in the user's: none of it runs, and the work goes to the
// delivery's origin.
TEST_F(PartialWorkE2E, NothingTheAgentConfiguredRunsOrRedirectsThePush) {
  ASSERT_TRUE(git.createRepo("acme/evil")) << git.error();
  const std::string origin = git.repoURL("acme/api");
  const std::string evil = git.repoURL("acme/evil");
  const std::string ran = scripts.path + "/ran";
  // Each writes its name into `ran` when it runs.
  auto spy = [&](const std::string& name, const std::string& then = "") {
    const std::string path = scripts.path + "/" + name;
    writeFile(path, "#!/bin/sh\necho " + name + " >> " + e2e::shellQuote(ran) + "\n" + then, 0755);
    return path;
  };
  std::string hooks = scripts.path + "/hooks";
  fs::create_directories(hooks);
  std::string work = "echo 'edited' >> README\nmkdir -p .git/hooks\n";
  for (const char* hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "pre-push",
                           "post-index-change", "reference-transaction", "pre-auto-gc", "post-rewrite"}) {
    const std::string path = spy(hook);
    work += "cp " + e2e::shellQuote(path) + " .git/hooks/" + hook + "\n";
    fs::copy_file(path, hooks + "/" + hook);
  }
  const std::string fsmonitor = spy("fsmonitor");
  const std::string filter = spy("filter", "cat\n");
  const std::string ssh = spy("ssh", "exit 1\n");
  const std::string credential = spy("credential");
  const std::string hostile = "[core]\n\thooksPath = " + hooks + "\n\tfsmonitor = " + fsmonitor +
                              "\n\tsshCommand = " + ssh + "\n[filter \"spy\"]\n\tclean = " + filter +
                              "\n\tsmudge = " + filter + "\n[url \"" + evil + "\"]\n\tinsteadOf = " + origin +
                              "\n[credential]\n\thelper = " + credential + "\n";
  writeFile(scripts.path + "/included", hostile);
  work +=
      "echo '* filter=spy' > .gitattributes\n"
      "git config core.fsmonitor " +
      e2e::shellQuote(fsmonitor) +
      "\n"
      "git config core.sshCommand " +
      e2e::shellQuote(ssh) +
      "\n"
      "git config filter.spy.clean " +
      e2e::shellQuote(filter) +
      "\n"
      "git config filter.spy.required true\n"
      "git config url." +
      e2e::shellQuote(evil) + ".insteadOf " + e2e::shellQuote(origin) +
      "\n"
      "git config include.path " +
      e2e::shellQuote(scripts.path + "/included") +
      "\n"
      "git remote set-url origin " +
      e2e::shellQuote(evil) +
      "\n"
      "git config remote.origin.pushurl " +
      e2e::shellQuote(evil) + "\n";
  // The user's configuration last: the git commands above would read it.
  writeFile(scripts.path + "/gitconfig", hostile);
  work += "cp " + e2e::shellQuote(scripts.path + "/gitconfig") +
          " \"$HOME/.gitconfig\"\n"
          "mkdir -p \"$HOME/.config/git\"\n"
          "cp " +
          e2e::shellQuote(scripts.path + "/gitconfig") + " \"$HOME/.config/git/config\"\n";
  start(work);
  runJobToItsEnd();
  if (HasFatalFailure()) return;
  const std::string branch = wipBranch();

  EXPECT_FALSE(fs::exists(ran)) << readFile(ran) << "\n" << bot->log();
  EXPECT_NE(bot->log().find("[job acme/api#12] unfinished work pushed to " + branch +
                            ": 2 files changed, 1 commit\n"),
            std::string::npos)
      << bot->log();
  EXPECT_EQ(branches("acme/api"), (std::vector<std::string>{"feature-x", "main", branch}));
  EXPECT_EQ(branches("acme/evil"), (std::vector<std::string>{"feature-x", "main"}));
  EXPECT_EQ(outputLines(originGit("acme/api", {"diff", "--name-only", "main", branch})),
            (std::vector<std::string>{".gitattributes", "README"}));
  // The push named the delivery's URL itself.
  EXPECT_NE(bot->log().find(" push --force-with-lease=refs/heads/" + branch + ": " + origin +
                            " HEAD:refs/heads/" + branch + "\n"),
            std::string::npos)
      << bot->log();
}

// The work could not be saved: a warning says why, and the workspace is kept
// as the agent left it, its configuration included.
struct NotSaved {
  const char* name;
  std::string work;        // besides kAgentWork, after it
  std::string originHook;  // the origin's pre-receive hook; empty: none
  std::string why;         // in the warning
  bool branchAtMain;       // the wip branch exists on the origin, at main's commit
  std::string limit = "2s";
  std::map<std::string, std::string> extra = {};  // further settings
};

void PrintTo(const NotSaved& c, std::ostream* os) {
  *os << c.name;
}

class NotSavedE2E : public PartialWorkE2E, public ::testing::WithParamInterface<NotSaved> {};

TEST_P(NotSavedE2E, WarningAndTheWorkspaceKept) {
  const NotSaved& c = GetParam();
  if (!c.originHook.empty())
    writeFile(git.repoPath("acme/api") + "/hooks/pre-receive", "#!/bin/sh\n" + c.originHook, 0755);
  std::map<std::string, std::string> settings = c.extra;
  settings["VORNA_JOB_TIMEOUT"] = c.limit;
  start(std::string(kAgentWork) + c.work + "cp .git/config \"$FAKE_CLAUDE_DIR/config-as-left\"\n", "sleep:60",
        settings);
  runJobToItsEnd();
  if (HasFatalFailure()) return;

  EXPECT_TRUE(bot->waitForLog("warning: [job acme/api#12] unfinished work not saved: ")) << bot->log();
  EXPECT_NE(bot->log().find(c.why), std::string::npos) << bot->log();
  EXPECT_EQ(bot->log().find("unfinished work pushed"), std::string::npos) << bot->log();
  EXPECT_NE(bot->log().find("[workspace] preserved at"), std::string::npos) << bot->log();
  std::vector<std::string> want = {"feature-x", "main"};
  if (c.branchAtMain) want.push_back(wipBranch());
  EXPECT_EQ(branches(), want);
  if (c.branchAtMain) {
    EXPECT_EQ(git.branchHead("acme/api", wipBranch()), git.branchHead("acme/api", "main"));
  }

  const std::vector<std::string> kept = keptClones();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readFile(kept[0] + "/.git/config"), readFile(agent.recordDir() + "/config-as-left"));
  for (const auto& e : fs::directory_iterator(kept[0] + "/.git"))
    EXPECT_FALSE(e.path().filename().string().starts_with("vorna-save-")) << e.path();
  EXPECT_TRUE(fs::exists(kept[0] + "/new.txt"));
  EXPECT_EQ(comment().find("vorna/wip/"), std::string::npos) << comment();
  EXPECT_NE(comment().find("Summoning vorna again retries the job."), std::string::npos) << comment();
}

INSTANTIATE_TEST_SUITE_P(
    PartialWork, NotSavedE2E,
    ::testing::Values(
        NotSaved{"OriginRefusesThePush", "", "echo 'wip branches are not taken here' >&2\nexit 1\n",
                 "wip branches are not taken here", false},
        // The agent knows the job's id and made the branch first: it is not moved.
        NotSaved{"BranchExistsAlready",
                 "git push -q origin \"origin/main:refs/heads/vorna/wip/12-$VORNA_JOB_ID\"\n", "",
                 "(stale info)", true, "6s"},
        NotSaved{"GitDirectoryMovedOutOfTheClone", "mv .git ../moved.git\nln -s ../moved.git .git\n", "",
                 "/repo/.git is a symbolic link; not used", false},
        NotSaved{"CloneSharesAnotherRepositorysConfiguration", "echo /tmp > .git/commondir\n", "",
                 "/.git/commondir points git at another repository; not used", false},
        // git would wait on it for good, and the worker with it.
        NotSaved{"FifoInPlaceOfTheIndex", "rm -f .git/index && mkfifo .git/index\n", "",
                 "/.git/index is not a regular file; not used", false},
        NotSaved{"FifoInTheGitDirectory", "mkfifo .git/objects/hold\n", "",
                 "\"objects/hold\", which is not a file, a directory or a symbolic link; not used", false},
        NotSaved{"NewObjectsPastTheSaveMax",
                 "head -c 3000000 /dev/urandom > big.bin\n",
                 "",
                 ", more than VORNA_SAVE_MAX (1 MiB); not pushed",
                 false,
                 "2s",
                 {{"VORNA_SAVE_MAX", "1M"}}}),
    [](const ::testing::TestParamInfo<NotSaved>& info) { return std::string(info.param.name); });

// Without the setting the time limit kills at once and nothing is saved.
TEST_F(PartialWorkE2E, SettingOffKillsAtOnceAndSavesNothing) {
  start(kAgentWork, "sleep:60", {{"VORNA_SAVE_PARTIAL", ""}});
  runJobToItsEnd();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(fs::exists(agent.runs()[0].dir + "/term")) << "the agent got SIGTERM";
  EXPECT_EQ(bot->log().find("unfinished work"), std::string::npos) << bot->log();
  EXPECT_EQ(bot->log().find("VORNA_SAVE_PARTIAL"), std::string::npos) << bot->log();
  EXPECT_EQ(branches(), (std::vector<std::string>{"feature-x", "main"}));
  EXPECT_NE(bot->log().find("[workspace] preserved at"), std::string::npos) << bot->log();
  ASSERT_EQ(keptClones().size(), 1u);
  EXPECT_TRUE(fs::exists(keptClones()[0] + "/new.txt"));
}
