// A child process as an object: failed waits and polls, spawn preparation
// failures, the destructor's kill and reap, and the stop of a set of children.
#include "run/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "child_process.h"
#include "run/process.h"
#include "support.h"

using testing_support::readFile;
using testing_support::TempDir;

namespace {

// SIGCHLD ignored for the life of the object, as a parent may hand it down.
struct SigchldIgnored {
  struct sigaction old {};
  SigchldIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &old);
  }
  ~SigchldIgnored() { ::sigaction(SIGCHLD, &old, nullptr); }
};

ChildSpec shell(const std::string& script, int output = -1) {
  ChildSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", script};
  spec.env = currentEnvironment();
  spec.output = output;
  spec.newProcessGroup = true;
  return spec;
}

// The pid a script wrote to the file, once it is there.
pid_t pidIn(const std::string& file) {
  e2e::waitUntil([&] { return readFile(file).find('\n') != std::string::npos; }, std::chrono::seconds(10));
  return std::atoi(readFile(file).c_str());
}

// Gone, and not waiting to be reaped by us.
bool reaped(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD && !e2e::processAlive(pid);
}

}  // namespace

TEST(Child, failedWaitIsAFailureOfItsOwn) {
  SigchldIgnored ignored;
  SpawnOptions o;
  o.program = "sh";
  o.env = currentEnvironment();
  for (const char* script : {"exit 0", "exit 3"}) {
    for (bool capture : {false, true}) {
      SCOPED_TRACE(std::string(script) + (capture ? " captured" : ""));
      o.args = {"-c", script};
      o.captureOutput = capture;
      ProcessOutcome out = runProcess(o);
      EXPECT_FALSE(out.success());
      EXPECT_FALSE(out.exited);
      EXPECT_EQ(out.failureText(), "wait: no child processes; exit status unknown");
    }
  }
  // runShell, and so every git command, says so too.
  TempDir tmp;
  Status st = runShell(tmp.path, "true", {}, ShellOptions{kCommandLimit, [](std::string_view) {}, nullptr});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "true : wait: no child processes; exit status unknown\n");
}

TEST(Child, failedPollKillsTheWholeGroup) {
  TempDir tmp;
  const std::string pidFile = tmp.path + "/grandchild.pid";
  Result<Pipe> pipe = makePipe();
  ASSERT_TRUE(pipe.ok());
  Result<Child> child =
      Child::spawn(shell("sleep 30 & echo $! > " + pidFile + "; wait", pipe->writeEnd.get()));
  ASSERT_TRUE(child.ok()) << child.error().message;
  pipe->writeEnd.reset();
  const pid_t pid = child->pid();
  pid_t grandchild = pidIn(pidFile);
  ASSERT_GT(grandchild, 0);

  // poll refuses more descriptors than the limit allows: the pidfd and the pipe are two.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit one = old;
  one.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
  std::string output;
  ChildExit exit = child->wait(std::nullopt, pipe->readEnd.get(), output);
  ::setrlimit(RLIMIT_NOFILE, &old);

  ASSERT_TRUE(exit.waitError.has_value());
  EXPECT_EQ(exit.waitError->message, "poll: invalid argument; exit status unknown");
  EXPECT_TRUE(e2e::waitUntil([&] { return !e2e::processAlive(grandchild); }, std::chrono::seconds(10)))
      << "the group was not killed";
  EXPECT_TRUE(reaped(pid));
}

TEST(Child, spawnPreparationFailuresAreReported) {
  // The one preparation step a caller can make fail: a descriptor out of range.
  Result<Child> child = Child::spawn(shell("exit 0", INT_MAX));
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message, "dup2: bad file descriptor");
}

TEST(Child, destructorKillsTheGroupAndReaps) {
  TempDir tmp;
  const std::string pidFile = tmp.path + "/grandchild.pid";
  pid_t pid = -1;
  pid_t grandchild = -1;
  {
    Result<Child> child = Child::spawn(shell("sleep 30 & echo $! > " + pidFile + "; wait"));
    ASSERT_TRUE(child.ok()) << child.error().message;
    pid = child->pid();
    grandchild = pidIn(pidFile);
    ASSERT_GT(grandchild, 0);
  }
  EXPECT_TRUE(reaped(pid)) << "the child was left running or unreaped";
  EXPECT_TRUE(e2e::waitUntil([&] { return !e2e::processAlive(grandchild); }, std::chrono::seconds(10)));
}

TEST(ChildSet, stopSignalsWhatRunsAndRefusesWhatComes) {
  TempDir tmp;
  const std::string pidFile = tmp.path + "/grandchild.pid";
  ChildSet set;
  ChildSpec spec = shell("sleep 30 & echo $! > " + pidFile + "; wait");
  spec.set = &set;
  Result<Child> child = Child::spawn(spec);
  ASSERT_TRUE(child.ok()) << child.error().message;
  pid_t grandchild = pidIn(pidFile);
  ASSERT_GT(grandchild, 0);

  set.stop(SIGTERM);
  std::string output;
  ChildExit exit = child->wait(std::nullopt, -1, output);
  ASSERT_FALSE(exit.waitError.has_value());
  EXPECT_TRUE(WIFSIGNALED(exit.status) && WTERMSIG(exit.status) == SIGTERM) << exit.status;
  EXPECT_TRUE(e2e::waitUntil([&] { return !e2e::processAlive(grandchild); }, std::chrono::seconds(10)))
      << "the signal did not reach the whole group";

  Result<Child> late = Child::spawn(spec);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "not started: stopping");
  // A child outside the set is not concerned.
  Result<Child> other = Child::spawn(shell("exit 0"));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->wait(std::nullopt, -1, output).waitError.has_value());
  // Its end was told once; a second wait cannot tell it again.
  ChildExit again = other->wait(std::nullopt, -1, output);
  ASSERT_TRUE(again.waitError.has_value());
  EXPECT_EQ(again.waitError->message, "wait: no child to wait for; exit status unknown");
}

TEST(Child, aNulWouldCutWhatTheChildGetsSoNothingStarts) {
  const std::string cut("a\0b", 3);
  struct Case {
    std::string name;
    ChildSpec spec;
    std::string error;
  };
  ChildSpec arg = shell("exit 0");
  arg.argv.push_back(cut);
  ChildSpec env = shell("exit 0");
  env.env.push_back("X=" + cut);
  ChildSpec dir = shell("exit 0");
  dir.dir = "/tmp/" + cut;
  const Case cases[] = {
      {"argument", arg, "fork/exec /bin/sh: argument 3 contains a NUL character"},
      {"environment", env, "fork/exec /bin/sh: an environment entry contains a NUL character"},
      {"directory", dir, "chdir: the directory's path contains a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Child> child = Child::spawn(c.spec);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message, c.error);
  }
}
