// A job's sandbox: the setting, the job's home (copies of the agent CLI's
// state, removed with the sandbox), the command handing the program exactly
// what it was given, and a SIGTERM (at the deadline's grace or a stop)
// reaching the program inside through real bubblewrap.
// tests/e2e/sandbox_test.cpp runs jobs in it.
#include "run/sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "run/process.h"
#include "settings/config.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;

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
  }
}
