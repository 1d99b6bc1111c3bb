// One job with a fake runner: what runJob asks to run, the lines it writes,
// its outcome and whether its workspace stays, without processes or sshd.
#include "jobs/job_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "base/log.h"
#include "jobs/prompt.h"
#include "support.h"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// Records what the job asks for; git subcommands fail as told, the agent ends as told.
class FakeRunner : public JobRunner {
 public:
  std::map<std::string, std::string> failing;  // git subcommand -> the error it returns
  // Handed back by run() whatever the options say, so a test sets the agent's end here before it
  // calls runJob.
  ProcessOutcome agentOutcome;
  // Only what runJob reports through its runner, without a trailing newline. Messages written
  // straight to the process log do not land here; tests that need those use LogCapture.
  std::vector<std::string> lines;
  std::vector<std::string> commands;  // "DIR: git ARGS"
  // Stays empty until run() is called, so has_value() tells whether the job got as far as starting
  // the agent.
  std::optional<SpawnOptions> agent;
  std::function<void(const SpawnOptions&)> onRun;  // what the agent does meanwhile
  // What a git command does besides succeeding or failing (a clone that makes files).
  std::function<void(const std::string& dir, const std::vector<std::string>& args)> onShell;

  void log(std::string_view message) override { lines.emplace_back(message); }
  // The command is recorded before its failure is looked up, so a failed command is still in the
  // list. Failures are keyed by the first argument, such as "fetch", and at() throws if a command
  // comes without one. A command told to fail does not reach onShell.
  Status shell(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
               const CommandScope&) override {
    std::string command = dir + ": " + name;
    for (const auto& a : args) command += " " + a;
    commands.push_back(command);
    if (auto it = failing.find(args.at(0)); it != failing.end()) return makeError(it->second);
    if (onShell) onShell(dir, args);
    return okStatus();
  }
  // onRun is called before the outcome is returned, so whatever it does to the clone is in place
  // when runJob goes on to keep or remove the workspace. The deadline is ignored: a test plays a
  // time limit through agentOutcome instead.
  ProcessOutcome run(const SpawnOptions& options, Deadline) override {
    agent = options;
    if (onRun) onRun(options);
    return agentOutcome;
  }
};

// While the object lives, this thread acts as another user (its group the
// same number), as the service's own user would: unlike root, it is bound by
// directory permissions. Only the effective ids change, so that the thread
// can return to root; raw system calls, since glibc's change every thread.
class AsUser {
 public:
  // The ids to return to are read in the initialiser list, before become() changes them. The same
  // number serves as user and group. The destructor goes back to the saved pair, so objects may be
  // nested, each undoing its own change.
  explicit AsUser(uid_t uid) : uid_(::geteuid()), gid_(::getegid()) { ok_ = become(uid, uid); }
  ~AsUser() { become(uid_, gid_); }
  bool ok() const { return ok_; }

 private:
  // Going from root to 65534, the group is set while the effective user may still change it; with
  // the user dropped first, that call would be refused. Coming back, the user goes to 0 first,
  // which the real id permits, and only then may the group follow. The && stops at the first
  // refusal and reports it.
  static bool become(uid_t uid, gid_t gid) {
    auto setUid = [&] { return ::syscall(SYS_setresuid, -1, uid, -1) == 0; };
    auto setGid = [&] { return ::syscall(SYS_setresgid, -1, gid, -1) == 0; };
    // Root changes the group first; another user may only return to root's
    // ids, still the real ones, the user first.
    return ::geteuid() == 0 ? setGid() && setUid() : setUid() && setGid();
  }

  uid_t uid_;
  gid_t gid_;
  bool ok_ = false;
};

constexpr uid_t kNobody = 65534;

// Runs the job on a thread of its own as nobody, in a root that nobody owns.
// Jobs under root with the usual time limit, which no fake agent comes near.
Config jobConfig(const std::string& root) {
  Config cfg;
  cfg.WorkspaceRoot = root;
  cfg.JobTimeout = std::chrono::minutes(20);
  return cfg;
}

// The outcome starts as a failure, so a test that cannot switch user fails with that text instead
// of passing without having run the job. The ids change for the new thread only, and the calling
// thread stays root. The join comes before the return, so the references captured by the lambda
// stay valid.
JobOutcome runAsNobody(const Job& j, const Config& cfg, JobRunner& runner) {
  JobOutcome outcome = makeOutcome(JobEnd::Failed, "not run: cannot act as nobody");
  std::thread([&] {
    AsUser nobody(kNobody);
    if (nobody.ok()) outcome = runJob(j, cfg, runner);
  }).join();
  return outcome;
}

// Missing parent folders are created too, and everything made belongs to the effective user of the
// calling thread. The removal tests depend on that to decide who owns a folder.
void writeIn(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  testing_support::writeFile(path, "x");
}

// Setting exited marks an end by the program's own exit, as opposed to one by a signal or a
// program that could not be started. Code 0 is the successful run.
ProcessOutcome exitedWith(int code) {
  ProcessOutcome o;
  o.exited = true;
  o.exitCode = code;
  return o;
}

// The head branch decides the kind of job: empty gives a comment on an issue, anything else an
// opened pull request with that branch as its hint. Repository and number are what the log prefix
// "[job acme/api#12]" is made of. No job id is set here, which the test of unfinished work relies
// on.
Job job(const std::string& sshURL, const std::string& headBranch) {
  Job j;
  j.EventType = headBranch.empty() ? "issue_comment" : "pull_request";
  j.Event.Action = headBranch.empty() ? "created" : "opened";
  j.Event.Repository.FullName = "acme/api";
  j.Event.Repository.SSHURL = sshURL;
  j.Trigger.Reason = "mention";
  j.Trigger.Number = 12;
  j.Trigger.IsPR = !headBranch.empty();
  j.Trigger.BranchHint = headBranch;
  return j;
}

// The order of a directory listing is unspecified, so a caller expecting more than one entry has
// to sort before it compares.
std::vector<fs::path> workspaces(const std::string& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path());
  return out;
}

// After each replacement the search goes on behind the inserted text, so that text is not searched
// again: "/t/a/repo" with "/t/a" and "WS" gives "WS/repo". An empty search text would match at
// every position, and the string would grow without end, so callers must rule it out.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size())
    text.replace(p, from.size(), to);
  return text;
}

}  // namespace

TEST(RunJob, eachWayOutOfAJob) {
  const std::string url = "ssh://git@git.example.test/acme/api.git";
  // Only startError is set and exited keeps its default, as for a program that was never started.
  ProcessOutcome notFound;
  notFound.startError = makeError("exec: \"claude\": executable file not found in $PATH");
  struct Case {
    std::string name;
    std::string sshURL;
    std::string branch;  // a pull request's head branch; empty for an issue
    std::map<std::string, std::string> failing;
    ProcessOutcome agent;
    // Becomes the job's time limit. The zero row has its deadline behind it before the agent could
    // start, so the job fails without calling run(), although the fake agent would have succeeded.
    Duration limit;
    std::string error;                  // empty: success
    std::vector<std::string> commands;  // WS stands for the workspace
    std::vector<std::string> lines;
    // Tells whether run() was called, not whether a process came to life: the row for an agent
    // that is not found has true here.
    bool agentRuns;
    // A job that fails before its clone is complete leaves nothing behind. Once the clone is
    // there, a failure keeps the workspace, even when the agent was not started, as with the zero
    // time limit.
    bool kept;  // the workspace stays
  };
  const std::string clone = "WS: git clone " + url + " WS/repo";
  const Duration limit = std::chrono::minutes(20);
  // A bad clone URL ends the job, while trouble with the head branch only costs a warning and the
  // agent still runs. After a failed fetch no checkout is tried. The NUL rows give the string's
  // length, 16 and 25 bytes, because a plain C string would end at the NUL and the rest would be
  // lost. In messages the NUL appears as \x00.
  const Case cases[] = {
      {"done", url, "", {}, exitedWith(0), limit, "", {clone}, {}, true, false},
      {"missing ssh_url",
       "",
       "",
       {},
       exitedWith(0),
       limit,
       "repository has no ssh_url; cannot clone",
       {},
       {},
       false,
       false},
      {"hyphenated ssh_url",
       "-oProxyCommand=touch pwned",
       "",
       {},
       exitedWith(0),
       limit,
       "clone: ssh_url \"-oProxyCommand=touch pwned\" begins with a hyphen; refusing to pass it to git",
       {},
       {},
       false,
       false},
      {"failed clone",
       url,
       "",
       {{"clone", "git clone " + url + " WS/repo: exit status 128\nfatal: no such repository\n"}},
       exitedWith(0),
       limit,
       "clone: git clone " + url + " WS/repo: exit status 128\nfatal: no such repository\n",
       {clone},
       {},
       false,
       false},
      {"head branch",
       url,
       "feature-x",
       {},
       exitedWith(0),
       limit,
       "",
       {clone, "WS/repo: git fetch origin feature-x", "WS/repo: git checkout feature-x --"},
       {},
       true,
       false},
      {"failed fetch",
       url,
       "feature-x",
       {{"fetch", "git fetch origin feature-x: exit status 128\nfatal: no such ref\n"}},
       exitedWith(0),
       limit,
       "",
       {clone, "WS/repo: git fetch origin feature-x"},
       {"[job] warn: fetch feature-x: git fetch origin feature-x: exit status 128\nfatal: no such ref\n"},
       true,
       false},
      {"failed checkout",
       url,
       "feature-x",
       {{"checkout", "git checkout feature-x --: exit status 1\n"}},
       exitedWith(0),
       limit,
       "",
       {clone, "WS/repo: git fetch origin feature-x", "WS/repo: git checkout feature-x --"},
       {"[job] warn: checkout feature-x: git checkout feature-x --: exit status 1\n"},
       true,
       false},
      {"hyphenated head branch",
       url,
       "-x",
       {},
       exitedWith(0),
       limit,
       "",
       {clone},
       {"[job] warn: fetch -x: branch name begins with a hyphen; not passed to git"},
       true,
       false},
      {"NUL in ssh_url",
       url + std::string("\0 -u touch pwned", 16),
       "",
       {},
       exitedWith(0),
       limit,
       "clone: ssh_url \"" + url +
           "\\x00 -u touch pwned\" contains a NUL character; refusing to pass it to git",
       {},
       {},
       false,
       false},
      {"NUL in head branch",
       url,
       std::string("feature-x\0--upload-pack=x", 25),
       {},
       exitedWith(0),
       limit,
       "",
       {clone},
       {"[job] warn: fetch feature-x\\x00--upload-pack=x: branch name contains a NUL character; not "
        "passed to "
        "git"},
       true,
       false},
      {"failed agent",
       url,
       "",
       {},
       exitedWith(1),
       limit,
       "claude: exit status 1",
       {clone},
       {"[workspace] preserved at WS"},
       true,
       true},
      {"agent not found",
       url,
       "",
       {},
       notFound,
       limit,
       "claude: exec: \"claude\": executable file not found in $PATH",
       {clone},
       {"[workspace] preserved at WS"},
       true,
       true},
      {"zero time limit",
       url,
       "",
       {},
       exitedWith(0),
       Duration::zero(),
       "claude: context deadline exceeded",
       {clone},
       {"[workspace] preserved at WS"},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each row, so that the count of workspaces at the end is this row's alone.
    TempDir root;
    Config cfg;
    cfg.WorkspaceRoot = root.path;
    cfg.JobTimeout = c.limit;
    FakeRunner runner;
    runner.failing = c.failing;
    runner.agentOutcome = c.agent;

    JobOutcome outcome = runJob(job(c.sshURL, c.branch), cfg, runner);

    // The one workspace it made, whether or not it is still there: where the clone ran.
    std::string ws;
    // Recorded commands have the form "DIR: git ARGS", and the first one is the clone, run in the
    // workspace itself. Cutting at the first ": " gives the path even after the folder has been
    // removed.
    if (!runner.commands.empty()) ws = runner.commands[0].substr(0, runner.commands[0].find(": "));
    // Covers a job that ran no command but left a folder. If there is neither, ws stays empty, and
    // the lambda below must then leave texts alone, since replaced() cannot take an empty search
    // text.
    if (ws.empty() && !workspaces(root.path).empty()) ws = workspaces(root.path)[0].string();
    auto in = [&](const std::string& text) { return ws.empty() ? text : replaced(text, ws, "WS"); };
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.done()) << outcome.failure;
    } else {
      ASSERT_FALSE(outcome.done());
      EXPECT_EQ(in(outcome.failure), c.error);
    }
    std::vector<std::string> commands, lines;
    for (const auto& cmd : runner.commands) commands.push_back(in(cmd));
    for (const auto& line : runner.lines) lines.push_back(in(line));
    EXPECT_EQ(commands, c.commands);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(runner.agent.has_value(), c.agentRuns);
    EXPECT_EQ(workspaces(root.path).size(), c.kept ? 1u : 0u);
    // Where the job ran, for the comment that must hide it.
    if (!ws.empty()) {
      EXPECT_EQ(outcome.workspace, fs::absolute(ws).string());
    }
    if (!ws.empty()) {
      // The workspace lies directly in the configured root, not in a folder further down;
      // workspaces() looks at that one level only.
      EXPECT_EQ(fs::path(ws).parent_path(), fs::path(root.path));
    }
  }
}

TEST(RunJob, agentCommand) {
  TempDir root;
  Config cfg = jobConfig(root.path);
  FakeRunner runner;
  runner.agentOutcome = exitedWith(0);
  ASSERT_TRUE(runJob(job("ssh://h/acme/api.git", ""), cfg, runner).done());
  ASSERT_TRUE(runner.agent.has_value());
  const SpawnOptions& a = *runner.agent;
  const std::string ws = runner.commands.at(0).substr(0, runner.commands.at(0).find(": "));
  EXPECT_EQ(a.program, "claude");
  // Six arguments with the settings as they come: no report, no turn limit, and no CLAUDE.md, as
  // the fake clone makes no files. Options that add arguments are tested further down.
  ASSERT_EQ(a.args.size(), 6u);
  EXPECT_EQ(a.args[0], "-p");
  // The prompt names the clone by its full path in backquotes, the same folder the agent is
  // started in.
  EXPECT_NE(a.args[1].find("`" + ws + "/repo`"), std::string::npos);
  EXPECT_EQ(a.args[2], "--permission-mode");
  EXPECT_EQ(a.args[3], "bypassPermissions");
  EXPECT_EQ(a.args[4], "--setting-sources");
  EXPECT_EQ(a.args[5], "user");
  EXPECT_EQ(a.dir, ws + "/repo");
  // Counted rather than searched for, so that a second copy of the entry fails as well.
  EXPECT_EQ(std::count(a.env.begin(), a.env.end(), "CLAUDE_CODE_AUTO_MEMORY=0"), 1);
  EXPECT_FALSE(a.captureOutput);
  EXPECT_TRUE(a.newProcessGroup);
}

// Saving unfinished work asks the agent to end first, and is tried only for
// a run the time limit ended; this runner has no job id, so a try ends in the
// warning that says so, after the clone and nothing else.
TEST(RunJob, unfinishedWorkIsSavedOnlyAfterTheTimeLimit) {
  // The signal alone would not tell a time limit from any other kill; deadlineKilled does.
  ProcessOutcome timedOut;
  timedOut.signal = SIGKILL;
  timedOut.deadlineKilled = true;
  struct Case {
    const char* name;
    bool save;
    ProcessOutcome agent;
    // Fixed by the setting before the agent starts, so the third row has its 30 seconds too,
    // although that agent ends by itself and nothing is saved.
    Duration grace;
    bool tried;
  };
  const Case cases[] = {
      {"off, time limit", false, timedOut, Duration::zero(), false},
      {"on, time limit", true, timedOut, std::chrono::seconds(30), true},
      {"on, ended by itself", true, exitedWith(1), std::chrono::seconds(30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    Config cfg = jobConfig(root.path);
    cfg.SavePartial = c.save;
    FakeRunner runner;
    runner.agentOutcome = c.agent;
    // The warning goes to the process log and not through the runner, so it has to be captured
    // there. The capture starts before the job does.
    testing_support::LogCapture log;
    JobOutcome outcome = runJob(job("ssh://h/acme/api.git", ""), cfg, runner);
    ASSERT_FALSE(outcome.done());
    ASSERT_TRUE(runner.agent.has_value());
    EXPECT_EQ(runner.agent->deadlineGrace, c.grace);
    EXPECT_EQ(runner.commands.size(), 1u) << "the clone only";
    EXPECT_EQ(
        log.has("warning: [job acme/api#12] unfinished work not saved: the job has no id to name its branch"),
        c.tried);
    EXPECT_EQ(outcome.savedBranch, "");
    EXPECT_EQ(workspaces(root.path).size(), 1u) << "kept, as after any failed run";
  }
}

TEST(RunJob, thePromptSaysWhichBranchTheCloneIsOn) {
  const std::string url = "ssh://h/acme/api.git";
  struct Case {
    std::string name;
    std::string branch;
    std::map<std::string, std::string> failing;
    bool onHead;
  };
  // The job succeeds in each of these rows. What differs is what the agent is told, since it must
  // not take the default branch for the pull request's.
  const Case cases[] = {
      {"checked out", "feature-x", {}, true},
      {"failed fetch", "feature-x", {{"fetch", "git fetch origin feature-x: exit status 128\n"}}, false},
      {"failed checkout", "feature-x", {{"checkout", "git checkout feature-x --: exit status 1\n"}}, false},
      {"hyphenated", "-x", {}, false},
      {"NUL", std::string("a\0b", 3), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    Config cfg = jobConfig(root.path);
    FakeRunner runner;
    runner.failing = c.failing;
    runner.agentOutcome = exitedWith(0);
    Job j = job(url, c.branch);
    // The prompt names this branch when the head could not be checked out, so the job needs it
    // set.
    j.Event.Repository.DefaultBranch = "main";
    ASSERT_TRUE(runJob(j, cfg, runner).done());
    ASSERT_TRUE(runner.agent.has_value());
    const std::string& prompt = runner.agent->args.at(1);
    EXPECT_EQ(prompt.find("has been checked out for you") != std::string::npos, c.onHead);
    EXPECT_EQ(prompt.find("` could not be checked out: the clone is on the default branch `main`.") !=
                  std::string::npos,
              !c.onHead);
  }
}

// Removing an entry takes write permission on the folder that holds it, and emptying a folder
// takes read and search permission as well. The agent here takes these away at several depths, so
// the cleanup must give them back on its way down. The test has to start as root, which alone may
// hand the folders to another user.
TEST(RunJob, whatTheAgentMadeReadOnlyIsRemovedToo) {
  TempDir root, outside;
  ASSERT_EQ(::chown(root.path.c_str(), kNobody, kNobody), 0);
  // Reached only through a symbolic link in the clone: left as it is.
  ASSERT_EQ(::chown(outside.path.c_str(), kNobody, kNobody), 0);
  // Mode 0500 is the marker: a cleanup that followed the link and opened this folder up would
  // change it, and the check at the end would see that.
  ASSERT_EQ(::chmod(outside.path.c_str(), 0500), 0);
  Config cfg = jobConfig(root.path);
  FakeRunner runner;
  runner.agentOutcome = exitedWith(0);
  // Runs on the job's thread, so the folders belong to nobody, who may therefore change their
  // modes back. The order matters: files come before the modes that would forbid them, the inner
  // folder before the outer, and the link before the clone itself becomes 0500, after which no
  // entry could be added.
  runner.onRun = [&](const SpawnOptions& agent) {
    for (const char* file : {"/locked/file", "/locked/deeper/file", "/closed/file"})
      writeIn(agent.dir + file);
    ::chmod((agent.dir + "/locked/deeper").c_str(), 0555);
    ::chmod((agent.dir + "/locked").c_str(), 0555);
    ::chmod((agent.dir + "/closed").c_str(), 0);
    ::symlink(outside.path.c_str(), (agent.dir + "/outside").c_str());
    ::chmod(agent.dir.c_str(), 0500);
  };
  JobOutcome outcome = runAsNobody(job("ssh://h/acme/api.git", ""), cfg, runner);
  EXPECT_TRUE(outcome.done()) << outcome.failure;
  EXPECT_TRUE(workspaces(root.path).empty());
  EXPECT_EQ(runner.lines, std::vector<std::string>{});
  struct stat st {};
  ASSERT_EQ(::stat(outside.path.c_str(), &st), 0);
  // The mask drops the file type and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0500u);
}

TEST(RunJob, aWorkspaceThatCannotBeRemovedIsLogged) {
  TempDir root;
  ASSERT_EQ(::chown(root.path.c_str(), kNobody, kNobody), 0);
  Config cfg = jobConfig(root.path);
  FakeRunner runner;
  runner.agentOutcome = exitedWith(0);
  // The thread acts as nobody, but its real ids are still root's, so AsUser can take it back to
  // root for the length of this lambda. Its destructor makes the thread nobody again before runJob
  // starts to clean up, and the cleanup then meets a folder it has no rights over.
  runner.onRun = [&](const SpawnOptions& agent) {
    // A folder of another user's, which the service's user can neither empty nor open up.
    AsUser root(0);
    writeIn(agent.dir + "/theirs/file");
  };
  JobOutcome outcome = runAsNobody(job("ssh://h/acme/api.git", ""), cfg, runner);
  // The agent succeeded, and a cleanup that fails does not turn the job into a failure; it leaves
  // the folder and one line in the log.
  EXPECT_TRUE(outcome.done()) << outcome.failure;
  ASSERT_EQ(workspaces(root.path).size(), 1u);
  const std::string ws = workspaces(root.path)[0].string();
  EXPECT_EQ(runner.lines,
            std::vector<std::string>{"[workspace] could not remove " + ws + ": permission denied"});
}

TEST(RunJob, onlyTheNewestFailedWorkspacesAreKept) {
  TempDir root;
  Config cfg = jobConfig(root.path);
  cfg.KeepFailed = 2;
  auto workspaceOf = [](const FakeRunner& r) {
    return r.commands.at(0).substr(0, r.commands.at(0).find(": "));
  };
  // In order of failure, so that index i - 2 names the workspace that has to go.
  std::vector<std::string> failed;
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    FakeRunner runner;
    runner.agentOutcome = exitedWith(1);
    ASSERT_FALSE(runJob(job("ssh://h/acme/api.git", ""), cfg, runner).done());
    failed.push_back(workspaceOf(runner));
    std::vector<std::string> want{"[workspace] preserved at " + failed[i]};
    // With two kept, the first two failures remove nothing. The third, i = 2, removes failed[0]
    // and the fourth removes failed[1], each after its own workspace has been reported as
    // preserved.
    if (i >= 2)
      want.push_back("[workspace] removed " + failed[i - 2] + " to keep the 2 newest failed workspaces");
    EXPECT_EQ(runner.lines, want);
  }
  // Both lists are sorted because neither the directory listing nor the folder names need follow
  // the order of failure.
  std::vector<fs::path> left = workspaces(root.path);
  std::sort(left.begin(), left.end());
  std::vector<fs::path> want{failed[2], failed[3]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  // A success makes no room: it keeps nothing.
  FakeRunner done;
  done.agentOutcome = exitedWith(0);
  ASSERT_TRUE(runJob(job("ssh://h/acme/api.git", ""), cfg, done).done());
  EXPECT_EQ(done.lines, std::vector<std::string>{});
  EXPECT_EQ(workspaces(root.path).size(), 2u);
}

TEST(RunJob, aRunningJobsWorkspaceIsNeverTakenToMakeRoom) {
  TempDir root;
  Config cfg = jobConfig(root.path);
  cfg.KeepFailed = 1;
  // The inner job runs to its end inside the outer one's run(). When it fails, two folders exist
  // with a limit of one, but the outer job still works in its own, so nothing is removed. When the
  // outer job fails in turn, the inner workspace goes and the outer one stays, though its job
  // started first.
  FakeRunner outer, inner;
  outer.agentOutcome = inner.agentOutcome = exitedWith(1);
  // Another job fails while this one runs.
  outer.onRun = [&](const SpawnOptions&) { (void)runJob(job("ssh://h/acme/api.git", ""), cfg, inner); };
  ASSERT_FALSE(runJob(job("ssh://h/acme/api.git", ""), cfg, outer).done());
  const std::string outerWs = outer.commands.at(0).substr(0, outer.commands.at(0).find(": "));
  const std::string innerWs = inner.commands.at(0).substr(0, inner.commands.at(0).find(": "));
  EXPECT_EQ(inner.lines, std::vector<std::string>{"[workspace] preserved at " + innerWs});
  EXPECT_EQ(outer.lines, (std::vector<std::string>{
                             "[workspace] preserved at " + outerWs,
                             "[workspace] removed " + innerWs + " to keep the 1 newest failed workspace"}));
  EXPECT_EQ(workspaces(root.path), std::vector<fs::path>{outerWs});
}

// Keeping none leaves out both the line about preserving and the one about making room, while the
// failure text stays that of the agent.
TEST(RunJob, keepingNoFailedWorkspaceRemovesItLikeAfterASuccess) {
  TempDir root;
  Config cfg = jobConfig(root.path);
  cfg.KeepFailed = 0;
  FakeRunner runner;
  runner.agentOutcome = exitedWith(1);
  JobOutcome outcome = runJob(job("ssh://h/acme/api.git", ""), cfg, runner);
  ASSERT_FALSE(outcome.done());
  EXPECT_EQ(outcome.failure, "claude: exit status 1");
  EXPECT_EQ(runner.lines, std::vector<std::string>{});
  EXPECT_TRUE(workspaces(root.path).empty());
}

TEST(ProcessRunner, commandLinesCarryThePrefix) {
  TempDir tmp;
  testing_support::LogCapture log;
  // This uses the real runner and starts the program "true", once without and once with a prefix.
  // The prefix stands before the echoed command and before the job's own messages alike.
  for (const std::string prefix : {"", "[job acme/api#12] "}) {
    ProcessRunner runner(prefix);
    EXPECT_TRUE(runner.shell(tmp.path, "true", {"x"}, {}).ok());
    runner.log("[job] warn: something");
  }
  const std::vector<std::string> lines = log.take();
  EXPECT_EQ(lines, (std::vector<std::string>{"$ (cwd=" + tmp.path + ") true x\n", "[job] warn: something\n",
                                             "[job acme/api#12] $ (cwd=" + tmp.path + ") true x\n",
                                             "[job acme/api#12] [job] warn: something\n"}));
}

TEST(RunJob, theAgentsReportTurnLimitAndArguments) {
  struct Case {
    bool report;
    int maxTurns;
    SettingSources sources;
    std::vector<std::string> tail;  // the arguments after the four of every run
  };
  // No limit is written as 0 and adds no argument, and All leaves out the option for setting
  // sources altogether. The order is fixed: sources, turn limit, then the report's options.
  const Case cases[] = {
      {false, 0, SettingSources::User, {"--setting-sources", "user"}},
      {false, 0, SettingSources::All, {}},
      {false, 3, SettingSources::User, {"--setting-sources", "user", "--max-turns", "3"}},
      {true, 0, SettingSources::All, {"--output-format", "stream-json", "--verbose"}},
      {true,
       7,
       SettingSources::User,
       {"--setting-sources", "user", "--max-turns", "7", "--output-format", "stream-json", "--verbose"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.report) + " " + std::to_string(c.maxTurns));
    TempDir root;
    Config cfg = jobConfig(root.path);
    cfg.AgentReportOn = c.report;
    cfg.AgentMaxTurns = c.maxTurns;
    cfg.AgentSettingSources = c.sources;
    FakeRunner runner;
    runner.agentOutcome = exitedWith(0);
    JobOutcome outcome = runJob(job("ssh://h/acme/api.git", ""), cfg, runner);
    ASSERT_TRUE(runner.agent.has_value());
    // The first four are "-p", the prompt, "--permission-mode" and its value, which agentCommand
    // checks.
    EXPECT_EQ(std::vector<std::string>(runner.agent->args.begin() + 4, runner.agent->args.end()), c.tail);
    EXPECT_EQ(static_cast<bool>(runner.agent->onOutputLine), c.report);
    // The report exists whenever it is switched on, even though this fake agent writes no line of
    // output.
    EXPECT_EQ(outcome.report.has_value(), c.report);
  }
}

// With the user's settings only, the clone's CLAUDE.md reaches the agent
// through the service, bounded; a planted link is not followed.
TEST(RunJob, theClonesClaudeMdIsAppendedWhenTheCliWillNotReadIt) {
  TempDir secrets;
  testing_support::writeFile(secrets.path + "/journal", "the service's own secret");
  // Each of the two last characters takes two bytes, so the text is the limit less one, plus four.
  // At a limit of 32768 bytes the cut would fall inside the first of them; it must move back to
  // 32767 and leave no half character.
  const std::string longText = std::string(kMaxClaudeMdBytes - 1, 'a') + "\u00e9\u00e9";
  struct Case {
    const char* name;
    SettingSources sources;
    std::function<void(const std::string& repo)> make;
    std::optional<std::string> appended;  // what follows the heading lines; none: no argument
    std::string warning;
  };
  const std::string heading =
      "# The repository's CLAUDE.md\nThe file CLAUDE.md at the top of the clone, as the checked-out branch "
      "has it:\n\n";
  const Case cases[] = {
      {"none", SettingSources::User, [](const std::string&) {}, std::nullopt, ""},
      {"a file", SettingSources::User,
       [](const std::string& repo) { testing_support::writeFile(repo + "/CLAUDE.md", "Run make test.\n"); },
       "Run make test.\n", ""},
      {"a file, every source", SettingSources::All,
       [](const std::string& repo) { testing_support::writeFile(repo + "/CLAUDE.md", "Run make test.\n"); },
       std::nullopt, ""},
      {"a link to a secret", SettingSources::User,
       [&](const std::string& repo) { fs::create_symlink(secrets.path + "/journal", repo + "/CLAUDE.md"); },
       std::nullopt, "warning: [job] CLAUDE.md is a symbolic link; not given to the agent"},
      {"a directory", SettingSources::User,
       [](const std::string& repo) { fs::create_directory(repo + "/CLAUDE.md"); }, std::nullopt,
       "warning: [job] CLAUDE.md is not a regular file; not given to the agent"},
      {"too long, cut before a character", SettingSources::User,
       [&](const std::string& repo) { testing_support::writeFile(repo + "/CLAUDE.md", longText); },
       std::string(kMaxClaudeMdBytes - 1, 'a') +
           "\n\n[CLAUDE.md was cut here: it is longer than 32768 bytes.]",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    Config cfg = jobConfig(root.path);
    cfg.AgentSettingSources = c.sources;
    FakeRunner runner;
    runner.agentOutcome = exitedWith(0);
    // Plays the part of git clone, whose last argument is the target folder. CLAUDE.md has to be
    // there by now, because its text goes into the arguments the agent is started with; making it
    // in onRun would be too late.
    runner.onShell = [&](const std::string&, const std::vector<std::string>& args) {
      if (args.at(0) != "clone") return;
      fs::create_directories(args.back());
      c.make(args.back());
    };
    ASSERT_TRUE(runJob(job("ssh://h/acme/api.git", ""), cfg, runner).done());
    ASSERT_TRUE(runner.agent.has_value());
    const std::vector<std::string>& args = runner.agent->args;
    auto at = std::find(args.begin(), args.end(), "--append-system-prompt");
    if (c.appended) {
      ASSERT_NE(at, args.end());
      ASSERT_NE(at + 1, args.end());
      // Compared inside EXPECT_TRUE so that a mismatch prints 200 bytes and not the whole text of
      // some 32 KiB.
      EXPECT_TRUE(*(at + 1) == heading + *c.appended) << (at + 1)->substr(0, 200);
    } else {
      EXPECT_EQ(at, args.end());
    }
    // Looks through every argument, the prompt included, and not only at the appended text.
    for (const std::string& arg : args) EXPECT_EQ(arg.find("the service's own secret"), std::string::npos);
    EXPECT_EQ(std::count(runner.lines.begin(), runner.lines.end(), c.warning), c.warning.empty() ? 0 : 1);
  }
}

TEST(RunJob, aRunThatHitsTheTurnLimitFailsSayingSo) {
  TempDir root;
  Config cfg = jobConfig(root.path);
  cfg.AgentReportOn = true;
  cfg.AgentMaxTurns = 1;
  FakeRunner runner;
  runner.agentOutcome = exitedWith(1);
  // A recorded output stream of an agent stopped after one turn, replayed line by line through the
  // callback that would receive a live agent's output.
  const std::string recorded =
      testing_support::readFile(std::string(VORNA_FIXTURES_DIR) + "/agent_stream/max-turns-1.jsonl");
  runner.onRun = [&](const SpawnOptions& o) {
    for (const std::string& line : testing_support::lines(recorded)) o.onOutputLine(line);
  };
  std::vector<AgentReport> progress;
  JobOutcome outcome = runJob(job("ssh://h/acme/api.git", ""), cfg, runner,
                              [&](const AgentReport& r) { progress.push_back(r); });
  EXPECT_EQ(outcome.end, JobEnd::Failed);
  // The exit status says only that the agent failed; the reason after it comes from the report
  // read out of the stream.
  EXPECT_EQ(outcome.failure, "claude: exit status 1: the agent reached its turn limit (1)");
  ASSERT_TRUE(outcome.report.has_value());
  EXPECT_EQ(outcome.report->subtype, "error_max_turns");
  EXPECT_TRUE(outcome.report->complete);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().lastTool, "Bash: echo hello > made.txt");
  // rfind with position 0 can match only at the start, so this counts the lines that begin with
  // the prefix.
  EXPECT_EQ(std::count_if(runner.lines.begin(), runner.lines.end(),
                          [](const std::string& l) { return l.rfind("[agent] ", 0) == 0; }),
            4)  // session, says, Bash, and the end line
      << ::testing::PrintToString(runner.lines);

  // Another failure of a run that hit no limit keeps its plain text.
  cfg.AgentMaxTurns = 0;
  // The report is still on, but this agent writes nothing, so there is no reason to add to the
  // exit status.
  FakeRunner plain;
  plain.agentOutcome = exitedWith(2);
  EXPECT_EQ(runJob(job("ssh://h/acme/api.git", ""), cfg, plain).failure, "claude: exit status 2");
}

// One and two lines over the reader's limit each give their warning; none gives none.
TEST(RunJob, droppedOverLongLinesAreWarnedOf) {
  const std::pair<std::size_t, std::string> cases[] = {
      {0, ""},
      {1, "warning: [agent] 1 line of the agent's output over 1 MiB dropped"},
      {2, "warning: [agent] 2 lines of the agent's output over 1 MiB dropped"},
  };
  for (const auto& [dropped, warning] : cases) {
    SCOPED_TRACE(dropped);
    TempDir root;
    Config cfg = jobConfig(root.path);
    cfg.AgentReportOn = true;
    FakeRunner runner;
    runner.agentOutcome = exitedWith(0);
    runner.agentOutcome.droppedLines = dropped;
    runJob(job("ssh://h/acme/api.git", ""), cfg, runner);
    // Searches for a fragment first, so that a warning in the wrong wording or given twice is
    // counted too; the exact text is compared afterwards.
    const auto found = std::count_if(runner.lines.begin(), runner.lines.end(), [](const std::string& l) {
      return l.find("over 1 MiB") != std::string::npos;
    });
    EXPECT_EQ(found, warning.empty() ? 0 : 1) << ::testing::PrintToString(runner.lines);
    if (!warning.empty()) {
      EXPECT_NE(std::find(runner.lines.begin(), runner.lines.end(), warning), runner.lines.end());
    }
  }
}

// 200,000 short lines of plain output become at most 100 log lines for each
// second the run took, and a count of the rest.
TEST(RunJob, aLineFloodIsBoundedInTheLog) {
  TempDir root;
  Config cfg = jobConfig(root.path);
  cfg.AgentReportOn = true;
  FakeRunner runner;
  runner.agentOutcome = exitedWith(0);
  // Taken before the job starts, so the measured time covers at least the whole flood and the
  // upper bound cannot come out too low.
  const auto start = std::chrono::steady_clock::now();
  runner.onRun = [](const SpawnOptions& o) {
    for (int i = 0; i < 200'000; i++) o.onOutputLine("x");
  };
  runJob(job("ssh://h/acme/api.git", ""), cfg, runner);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const auto shown = std::count(runner.lines.begin(), runner.lines.end(), "x");
  EXPECT_GE(shown, 100);
  // The seconds are rounded down, hence the one added. A run of 0.4 seconds may show 100 lines,
  // which the lower bound also demands; one of 2.3 seconds may show up to 300.
  EXPECT_LE(shown, 100 * (seconds.count() + 1));
  std::size_t counted = 0;
  // A longer run can write several such counts, so they are added up. Each begins with "[agent] "
  // and then the number, and std::stoul stops at the first character that is not a digit.
  for (const std::string& l : runner.lines)
    if (l.find(" not logged: more than 100 a second") != std::string::npos)
      counted += std::stoul(l.substr(std::string("[agent] ").size()));
  // No line may vanish uncounted: with 100 shown, the counts must add up to 199,900.
  EXPECT_EQ(static_cast<std::size_t>(shown) + counted, 200'000u);
}
