// A job's sandbox: the setting, the job's home (copies of the agent CLI's
// state, removed with the sandbox), the command handing the program exactly
// what it was given, and a SIGTERM (at the deadline's grace or a stop)
// reaching the program inside through real bubblewrap.
// tests/e2e/sandbox_test.cpp runs jobs in it.
#include "run/sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/unique_fd.h"
#include "child_process.h"
#include "run/process.h"
#include "run/sandbox_plan.h"
#include "run/workspace.h"
#include "scratch.h"
#include "settings/config.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SandboxMode, OnlyBwrapAndOff) {
  EXPECT_EQ(parseSandboxMode("").value(), SandboxMode::Unset);
  EXPECT_EQ(parseSandboxMode("bwrap").value(), SandboxMode::Bwrap);
  EXPECT_EQ(parseSandboxMode("off").value(), SandboxMode::Off);
  for (const char* bad : {"on", "Bwrap", " bwrap", "true", "none"}) {
    SCOPED_TRACE(bad);
    ASSERT_FALSE(parseSandboxMode(bad).ok());
    EXPECT_EQ(parseSandboxMode(bad).error().message, "accepted values are bwrap and off");
  }
}

TEST(JobSandbox, TheJobsHomeHoldsCopiesAndGoesWithTheSandbox) {
  TempDir tmp;
  const std::string home = tmp.path + "/home", ws = tmp.path + "/ws";
  fs::create_directories(home + "/.claude/sub");
  fs::create_directories(home + "/.ssh");
  fs::create_directories(ws);
  writeFile(home + "/.claude/.credentials.json", "secret", 0600);
  writeFile(home + "/.claude/sub/state", "s");
  writeFile(home + "/.claude.json", "{}");
  writeFile(home + "/.ssh/id_ed25519", "key", 0600);
  SandboxPlan plan{"/usr/bin/bwrap", home, {tmp.path + "/state"}};

  std::string jobHome;
  {
    Result<JobSandbox> sandbox = JobSandbox::create(plan, ws);
    ASSERT_TRUE(sandbox.ok()) << sandbox.error().message;
    jobHome = sandbox->home();
    EXPECT_EQ(jobHome, fs::weakly_canonical(ws).string() + "/home");
    EXPECT_EQ(readFile(jobHome + "/.claude/.credentials.json"), "secret");
    EXPECT_EQ(fs::status(jobHome + "/.claude/.credentials.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(jobHome + "/.claude/sub/state"), "s");
    EXPECT_EQ(readFile(jobHome + "/.claude.json"), "{}");
    // Shown read-only from the real home, not copied.
    EXPECT_FALSE(fs::exists(jobHome + "/.ssh"));
    // Writing the copy leaves the original as it was.
    writeFile(jobHome + "/.claude.json", "{\"changed\":true}");
    EXPECT_EQ(readFile(home + "/.claude.json"), "{}");
    // What the agent may have made unwritable does not keep the copies on disk.
    ASSERT_EQ(::chmod((jobHome + "/.claude/sub").c_str(), 0500), 0);
  }
  EXPECT_FALSE(fs::exists(jobHome));
  EXPECT_TRUE(fs::is_directory(ws));
}

TEST(JobSandbox, TheProgramGetsExactlyItsArgumentsInItsDirectory) {
  TempDir tmp;
  const std::string ws = tmp.path + "/ws";
  fs::create_directories(ws + "/repo");
  SandboxPlan plan{"/usr/bin/bwrap", "", {}};
  Result<JobSandbox> sandbox = JobSandbox::create(plan, ws);
  ASSERT_TRUE(sandbox.ok()) << sandbox.error().message;
  EXPECT_EQ(sandbox->home(), "");
  const std::vector<std::string> argv = {
      "claude", "-p", "a prompt\nwith -- and --bind in it", "--", "--permission-mode", "bypassPermissions"};
  const std::vector<std::string> cmd = sandbox->command(ws + "/repo", argv);
  ASSERT_GT(cmd.size(), argv.size() + 1);
  EXPECT_EQ(cmd[0], "bwrap");
  // Everything after bubblewrap's first "--" is the program's, untouched.
  auto end = std::find(cmd.begin(), cmd.end(), "--");
  ASSERT_NE(end, cmd.end());
  EXPECT_EQ(std::vector<std::string>(end + 1, cmd.end()), argv);
  auto chdir = std::find(cmd.begin(), end, "--chdir");
  ASSERT_NE(chdir, end);
  EXPECT_EQ(*(chdir + 1), fs::absolute(ws + "/repo").lexically_normal().string());
  for (const char* option : {"--die-with-parent", "--new-session", "--unshare-pid"})
    EXPECT_NE(std::find(cmd.begin(), end, option), end) << option;
}

// The job's bounds in bubblewrap's arguments: the tasks through prlimit
// around the program, /tmp sized where bubblewrap can, else the
// workspace's own directory.
TEST(JobSandbox, TheJobsBoundsAreInItsCommand) {
  struct Case {
    const char* name;
    int tasks;
    std::uint64_t tmpBytes;
    bool hasSize;
    std::vector<std::string> tmp;     // what mounts /tmp
    std::vector<std::string> prefix;  // before the program's own arguments
  };
  TempDir tmp;
  const std::string ws = resolvedPath(tmp.path + "/ws");
  const std::vector<Case> cases = {
      {"no bounds", 0, 0, true, {"--tmpfs", "/tmp"}, {}},
      {"tasks and a sized tmpfs",
       512,
       4096,
       true,
       {"--size", "4096", "--tmpfs", "/tmp"},
       {"/usr/bin/prlimit", "--nproc=512:512", "--"}},
      {"a bubblewrap without --size", 0, 4096, false, {"--bind", ws + "/tmp", "/tmp"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws);
    fs::create_directories(ws);
    SandboxPlan plan{"/usr/bin/bwrap", "", {}};
    plan.tasks = c.tasks;
    plan.prlimit = "/usr/bin/prlimit";
    plan.tmpBytes = c.tmpBytes;
    plan.bwrapHasSize = c.hasSize;
    Result<JobSandbox> sandbox = JobSandbox::create(plan, ws);
    ASSERT_TRUE(sandbox.ok()) << sandbox.error().message;
    const std::vector<std::string> cmd = sandbox->command(ws, {"claude", "-p", "x"});
    auto end = std::find(cmd.begin(), cmd.end(), "--");
    ASSERT_NE(end, cmd.end());
    std::vector<std::string> program = c.prefix;
    program.insert(program.end(), {"claude", "-p", "x"});
    EXPECT_EQ(std::vector<std::string>(end + 1, cmd.end()), program);
    EXPECT_NE(std::search(cmd.begin(), end, c.tmp.begin(), c.tmp.end()), end) << testing::PrintToString(cmd);
    EXPECT_EQ(std::count(cmd.begin(), end, "/tmp"), 1);
    EXPECT_EQ(fs::is_directory(ws + "/tmp"), !c.hasSize);
  }
}

namespace {

bool waitForFile(const std::string& path, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

// bubblewrap dies of SIGTERM and its sandbox with it: the signal must go to
// what runs inside, and bubblewrap stay until that has ended. The program
// (and a background child of its own) trap SIGTERM, write a file, and the
// program takes a while longer to end, as an agent saving its state would.
TEST(JobSandbox, ASigtermReachesWhatRunsInsideAndTheSandboxStaysUntilItEnds) {
  struct Case {
    const char* name;
    bool byStop;   // ChildSet::stop, else the deadline's grace
    bool ignores;  // the program ignores SIGTERM: SIGKILL at the grace's end
  };
  const Case cases[] = {
      {"at the deadline", false, false},
      {"at a stop", true, false},
      {"ignored at the deadline", false, true},
  };
  Result<std::string> bwrap = lookPath("bwrap", envOr("PATH", ""));
  ASSERT_TRUE(bwrap.ok()) << "bubblewrap is needed: " << bwrap.error().message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string ws = tmp.path + "/ws";
    fs::create_directories(ws + "/repo");
    Result<JobSandbox> sandbox = JobSandbox::create(SandboxPlan{bwrap.value(), "", {}}, ws);
    ASSERT_TRUE(sandbox.ok()) << sandbox.error().message;
    const std::string onTerm = c.ignores
                                   ? "trap '' TERM; "
                                   : "trap 'echo term > term; sleep 0.5; echo after > after; exit 7' TERM; ";
    const std::string script =
        "(trap 'echo background > background; exit 0' TERM; while :; do sleep 0.1; done) & " + onTerm +
        ": > ready; while :; do sleep 0.1; done";
    SpawnOptions o;
    o.program = "sh";
    o.args = {"-c", script};
    o.dir = ws + "/repo";
    o.env = currentEnvironment();
    const std::string mark = "VORNA_SANDBOX_TEST_MARK=" + ws;
    o.env.push_back(mark);
    o.captureOutput = true;
    o.newProcessGroup = true;
    o.sandbox = &sandbox.value();
    o.deadlineGrace = c.ignores ? std::chrono::milliseconds(500) : std::chrono::seconds(60);
    ChildSet children;
    o.children = &children;
    ProcessOutcome out;
    std::thread runner([&] {
      // A stop needs no deadline; the deadline comes once the script is surely set up.
      std::optional<Deadline> deadline;
      if (!c.byStop) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      out = runProcess(o, deadline);
    });
    const bool ready = waitForFile(ws + "/repo/ready", std::chrono::seconds(30));
    if (c.byStop && ready) children.stop(SIGTERM);
    runner.join();
    ASSERT_TRUE(ready) << out.output;
    ASSERT_FALSE(out.startError) << out.startError->message;

    if (c.ignores) {
      EXPECT_TRUE(out.deadlineKilled);
      EXPECT_EQ(out.signal, SIGKILL);
      EXPECT_FALSE(fs::exists(ws + "/repo/term"));
    } else {
      // The program's own exit status, passed on by bubblewrap: it ended by itself.
      EXPECT_TRUE(out.exited) << out.failureText() << "\n" << out.output;
      EXPECT_EQ(out.exitCode, 7) << out.output;
      EXPECT_FALSE(out.deadlineKilled);
      EXPECT_EQ(out.deadlineTerminated, !c.byStop);
      EXPECT_EQ(readFile(ws + "/repo/term"), "term\n");
      EXPECT_EQ(readFile(ws + "/repo/after"), "after\n");
    }
    EXPECT_EQ(readFile(ws + "/repo/background"), "background\n");
    // bubblewrap killed, the sandbox ended with it: nothing of it runs on.
    EXPECT_TRUE(e2e::waitUntil([&] { return e2e::livingWithEnvironment(mark).empty(); }, 10s))
        << e2e::livingWithEnvironment(mark).size() << " processes of the sandbox still run";
  }
}

namespace {

// HOME set to value (unset for nullopt) for the life of the object.
struct HomeVariable {
  std::optional<std::string> old;
  explicit HomeVariable(const std::optional<std::string>& value) {
    if (const char* h = ::getenv("HOME")) old = h;
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeVariable() {
    if (old) {
      ::setenv("HOME", old->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
};

// Runs script with sh in the sandbox, in ws; its output and whether it succeeded.
ProcessOutcome inSandbox(const JobSandbox& sandbox, const std::string& ws, const std::string& script,
                         const std::vector<std::string>& readOnly = {}) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  o.dir = ws;
  o.env = currentEnvironment();
  o.captureOutput = true;
  o.sandbox = &sandbox;
  o.sandboxReadOnly = readOnly;
  return runProcess(o, std::chrono::steady_clock::now() + std::chrono::seconds(60));
}

}  // namespace

// What every job's sandbox hides, whatever HOME is, and which HOME gives the
// job a home of its own: only an absolute one other than "/", resolved.
TEST(SandboxPlan, WhatIsHiddenAndHowHomeIsHandled) {
  TempDir tmp;
  fs::create_directories(tmp.path + "/real/home");
  fs::create_directory_symlink(tmp.path + "/real", tmp.path + "/link");
  Config cfg;
  cfg.StateDir = tmp.path + "/link/state";
  cfg.WorkspaceRoot = tmp.path + "/link/workspaces/";
  cfg.RepoCache = tmp.path + "/link/mirrors";
  const std::string real = fs::canonical(tmp.path + "/real").string();
  const std::vector<std::string> hidden = {real + "/state", real + "/workspaces", real + "/mirrors",
                                           "/etc/vorna-bot"};
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::string planned;
  };
  const Case cases[] = {
      {"unset", std::nullopt, ""},
      {"empty", "", ""},
      {"relative", "relative/home", ""},
      {"the root", "/", ""},
      {"through a link, with a trailing slash", tmp.path + "/link/home/", real + "/home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeVariable home(c.home);
    Result<SandboxPlan> plan = sandboxPlan(cfg);
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    EXPECT_EQ(plan->home, c.planned);
    EXPECT_EQ(plan->hidden, hidden);
    EXPECT_EQ(fs::path(plan->bwrap).filename(), "bwrap");
  }
  // With the shared journal, libpq's password files are secrets like the SSH keys.
  {
    const std::string home = tmp.path + "/real/home";
    writeFile(home + "/.pgpass", "db.internal:5432:vorna:vorna:pw\n", 0600);
    writeFile(tmp.path + "/passfile", "db.internal:5432:vorna:vorna:pw\n", 0600);
    HomeVariable homeSet(home);
    ::setenv("PGPASSFILE", (tmp.path + "/passfile").c_str(), 1);
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(shared ? "shared journal" : "no shared journal");
      cfg.JournalURL = shared ? "postgresql://vorna@db.internal/vorna" : "";
      Result<SandboxPlan> plan = sandboxPlan(cfg);
      ASSERT_TRUE(plan.ok()) << plan.error().message;
      for (const std::string& file :
           {real + "/home/.pgpass", fs::canonical(tmp.path).string() + "/passfile"}) {
        const bool hidden =
            std::find(plan->secretFiles.begin(), plan->secretFiles.end(), file) != plan->secretFiles.end();
        EXPECT_EQ(hidden, shared) << file;
      }
    }
    ::unsetenv("PGPASSFILE");
    cfg.JournalURL.clear();
  }
  // Without a workspace root, the system's temporary directory holds the workspaces.
  cfg.WorkspaceRoot.clear();
  Result<SandboxPlan> plan = sandboxPlan(cfg);
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  EXPECT_NE(std::find(plan->hidden.begin(), plan->hidden.end(), resolvedPath(systemTempDir())),
            plan->hidden.end());
}

// The sandbox's edges through real bubblewrap, with a home of the job's own
// and without one: hidden directories stay hidden (also behind a link in the
// home), /run shows nothing of the host's (no socket to connect to), no new
// user namespace can be made, a path shown read-only cannot be written, and
// the job's home is the job's alone.
TEST(JobSandbox, TheEdgesHoldWithAndWithoutAHomeOfTheJobsOwn) {
  e2e::ScratchOutsideTmp outside;
  TempDir tmp;
  // The mirror is one of the cache's, as a clone is shown it.
  const std::string home = tmp.path + "/home", state = tmp.path + "/state", cache = tmp.path + "/mirrors",
                    mirror = cache + "/acme-api.git";
  for (const std::string& dir : {home, state, mirror}) fs::create_directories(dir);
  writeFile(state + "/journal.sqlite3", "the journal");
  writeFile(mirror + "/HEAD", "ref: refs/heads/main\n");
  fs::create_directory_symlink(state, home + "/state-link");
  fs::create_directory_symlink("../state", home + "/relative-link");
  // A socket of the host's in /run, as journald's is.
  const std::string socketPath = "/run/vorna-sandbox-test-" + std::to_string(::getpid()) + ".sock";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  const bool haveSocket = listener.get() >= 0 &&
                          ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                          ::listen(listener.get(), 1) == 0;

  Config cfg;
  cfg.StateDir = state;
  cfg.RepoCache = cache;
  cfg.WorkspaceRoot = tmp.path + "/workspaces";
  for (const bool ownHome : {true, false}) {
    SCOPED_TRACE(ownHome ? "a home of its own" : "HOME unset");
    HomeVariable variable(ownHome ? std::optional<std::string>(home) : std::nullopt);
    Result<SandboxPlan> plan = sandboxPlan(cfg);
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    const std::string ws = cfg.WorkspaceRoot + (ownHome ? "/own" : "/none");
    fs::create_directories(ws);
    Result<JobSandbox> sandbox = JobSandbox::create(plan.value(), ws);
    ASSERT_TRUE(sandbox.ok()) << sandbox.error().message;
    if (ownHome) {
      EXPECT_EQ(fs::status(sandbox->home()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    struct Route {
      const char* name;
      std::string script;
      std::vector<std::string> readOnly = {};
    };
    const Route closed[] = {
        {"the state directory", "cat " + state + "/journal.sqlite3"},
        {"a link in the home to it", "cat " + home + "/state-link/journal.sqlite3"},
        {"a relative link in the home to it", "cat " + home + "/relative-link/journal.sqlite3"},
        {"the mirror cache", "cat " + mirror + "/HEAD"},
        {"a new user namespace", "unshare -U true"},
        {"a new user namespace mapped to root", "unshare -Ur true"},
        {"anything in /run", "ls -A /run | grep -v -x -F systemd | grep ."},
        {"writing a path shown read-only", "touch " + mirror + "/written", {mirror}},
    };
    for (const Route& r : closed) {
      SCOPED_TRACE(r.name);
      const ProcessOutcome out = inSandbox(sandbox.value(), ws, r.script, r.readOnly);
      ASSERT_FALSE(out.startError) << out.startError->message;
      EXPECT_FALSE(out.success()) << out.output;
      EXPECT_EQ(out.output.find("the journal"), std::string::npos) << out.output;
    }
    if (haveSocket) {
      const ProcessOutcome out = inSandbox(sandbox.value(), ws, "test -e " + socketPath);
      EXPECT_FALSE(out.success()) << "the host's socket in /run is there";
    }
    EXPECT_FALSE(fs::exists(mirror + "/written"));
    // What it is shown read-only, it reads; its own workspace it writes.
    const ProcessOutcome shown =
        inSandbox(sandbox.value(), ws, "cat " + mirror + "/HEAD && touch own", {mirror});
    EXPECT_TRUE(shown.success()) << shown.output;
    EXPECT_EQ(shown.output, "ref: refs/heads/main\n");
  }
  if (haveSocket) ::unlink(socketPath.c_str());
}
