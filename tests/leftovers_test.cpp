// What a job's command leaves running: ended and reaped when the command ends,
// with this test process as the subreaper the service is; the rule for a
// process that shows no sign of its job; and a Child's own exit never taken.
#include "run/leftovers.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <set>

#include "child_process.h"
#include "run/child.h"
#include "run/process.h"
#include "support.h"

using testing_support::readFile;
using testing_support::TempDir;

namespace {

// Orphans come to this process while the object lives, as they come to the service.
struct Subreaper {
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

ProcessOutcome runShellScript(const std::string& script, JobProcesses& job) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  o.env = currentEnvironment();
  o.job = &job;
  return runProcess(o);
}

pid_t pidIn(const std::string& file) {
  return std::atoi(readFile(file).c_str());
}

// Neither running nor a zombie waiting for us: not our child, and not the
// sleep (or, before it became one, setsid or env) any more.
bool reaped(pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) >= 0 || errno != ECHILD) return false;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  for (const char* name : {" (sleep) ", " (setsid) ", " (env) "})
    if (stat.find(name) != std::string::npos) return false;
  return true;
}

bool running(pid_t pid) {
  return e2e::processAlive(pid) && readFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
}

void killIfRunning(pid_t pid) {
  if (running(pid)) ::kill(pid, SIGKILL);
}

}  // namespace

TEST(JobProcesses, whatACommandLeftIsEndedAndReaped) {
  Subreaper subreaper;
  TempDir tmp;
  JobProcesses job;
  const std::string d = tmp.path;
  ProcessOutcome out =
      runShellScript("sleep 300 & echo $! > " + d + "/child; " + "(setsid sleep 300 & echo $! > " + d +
                         "/daemon); " + "(env -i setsid sleep 300 & echo $! > " + d + "/bare)",
                     job);
  ASSERT_TRUE(out.success()) << out.failureText();
  std::set<pid_t> left{pidIn(d + "/child"), pidIn(d + "/daemon"), pidIn(d + "/bare")};
  std::set<pid_t> ended;
  // Named as they were when ended: a daemon may still be setsid, not yet
  // sleep, or a forked sh not yet exec'd.
  for (const EndedProcess& p : out.leftovers) {
    EXPECT_TRUE(p.name == "sleep" || p.name == "setsid" || p.name == "env" || p.name == "sh") << p.name;
    ended.insert(p.pid);
  }
  EXPECT_EQ(ended, left);
  for (pid_t pid : left) {
    EXPECT_TRUE(reaped(pid)) << pid;
    killIfRunning(pid);
  }
  EXPECT_EQ(describeEnded("sh", out.leftovers).rfind("ended 3 processes left running after sh: ", 0), 0u);
}

TEST(JobProcesses, anUnmarkedDaemonWaitsUntilNoOtherJobRuns) {
  Subreaper subreaper;
  TempDir tmp;
  JobProcesses job;
  const std::string bare = tmp.path + "/bare", marked = tmp.path + "/marked";
  pid_t unmarked = 0;
  {
    JobProcesses other;
    // Until the unmarked one is sleep: while still env it has the marker.
    ProcessOutcome out = runShellScript(
        "(env -i setsid sleep 300 & echo $! > " + bare + "); " + "(setsid sleep 300 & echo $! > " + marked +
            "); " + "until grep -qx sleep /proc/$(cat " + bare + ")/comm; do sleep 0.01; done",
        job);
    ASSERT_TRUE(out.success()) << out.failureText();
    unmarked = pidIn(bare);
    // The marked one was the job's for sure; the other might be the other job's.
    ASSERT_EQ(out.leftovers.size(), 1u);
    EXPECT_EQ(out.leftovers[0].pid, pidIn(marked));
    EXPECT_TRUE(running(unmarked));
  }
  // No other job runs now: whatever is left is this one's to end.
  ProcessOutcome out = runShellScript("true", job);
  ASSERT_TRUE(out.success()) << out.failureText();
  ASSERT_EQ(out.leftovers.size(), 1u);
  EXPECT_EQ(out.leftovers[0].pid, unmarked);
  EXPECT_TRUE(reaped(unmarked));
  killIfRunning(unmarked);
}

TEST(JobProcesses, aChildsExitIsLeftToItsWait) {
  Subreaper subreaper;
  JobProcesses job;
  ChildSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", "exit 7"};
  spec.env = currentEnvironment();
  spec.newSession = true;
  Result<Child> child = Child::spawn(spec);
  ASSERT_TRUE(child.ok()) << child.error().message;
  const std::string stat = "/proc/" + std::to_string(child->pid()) + "/stat";
  ASSERT_TRUE(e2e::waitUntil([&] { return readFile(stat).find(") Z ") != std::string::npos; },
                             std::chrono::seconds(10)));
  // An unowned zombie of ours would be reaped by this; a Child's is not.
  EXPECT_TRUE(job.endLeftovers(child->pid()).empty());
  std::string output;
  ChildExit exit = child->wait(std::nullopt, -1, output);
  ASSERT_FALSE(exit.waitError.has_value()) << exit.waitError->message;
  EXPECT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 7) << exit.status;
}
