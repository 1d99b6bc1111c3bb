// A stand-in for the agent CLI `claude` (the script tests/e2e/fake-claude) and
// readers for what each of its runs recorded.
//
// The script takes its orders from the environment: FAKE_CLAUDE_DIR (where runs
// are recorded, required), FAKE_CLAUDE_MODE ("ok", "fail", "exit:N", "sleep:N",
// "child-sleep:N", "wait-file:PATH", "wait-release": until the file "release"
// appears in the run's directory), FAKE_CLAUDE_WAIT_LIMIT (seconds a waiting
// run waits at most, 120 by default), FAKE_CLAUDE_PROBE (files each run
// tries to read first, blank-separated, PPID standing for the parent's pid; a
// /proc/PID/mem is read region by region) and FAKE_CLAUDE_LEAVE (what each
// run leaves running, blank-separated: "child", "daemon", "bare-daemon") and
// FAKE_CLAUDE_WORK (a script each run runs with sh in the clone first, as the
// agent's work; output in the run's work.log) and FAKE_CLAUDE_TRAP_TERM (when
// set, a SIGTERM leaves the file "term" in the run's directory).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace e2e {

// What "fail" mode prints, each followed by a line feed.
inline constexpr const char* kFakeAgentStdout = "fake claude: failing on purpose (stdout)";
inline constexpr const char* kFakeAgentStderr = "fake claude: failing on purpose (stderr)";

// Writes the script as binDir/claude, mode 0755 (binDir is created when
// missing). False when the script's source cannot be read or written.
bool installFakeAgent(const std::string& binDir);

// One file a run tried to read (FAKE_CLAUDE_PROBE).
struct ProbedFile {
  std::string path;     // PPID replaced
  std::string outcome;  // "read", or the error, such as "cat: FILE: Permission denied"
  std::string bytes;    // what was read
};

// One run of the fake agent, read back from its directory run-N.
struct AgentRun {
  std::vector<std::string> args;           // exactly as received
  std::map<std::string, std::string> env;  // exactly as received (PWD included)
  std::string cwd;                         // physical working directory
  std::string pwd;                         // PWD as inherited, "" when absent
  std::string branch;                      // git rev-parse --abbrev-ref HEAD there, or ""
  std::string stdinText;                   // what standard input held
  std::string stdinPath;                   // what fd 0 was, e.g. "/dev/null"
  std::vector<ProbedFile> probed;          // FAKE_CLAUDE_PROBE, in its order
  int childPid = 0;                        // child-sleep mode: the background sleep
  int pid = 0;                             // the run's own process (which leads its group when started so)
  std::map<std::string, int> left;         // FAKE_CLAUDE_LEAVE: what -> the pid of its sleep
  bool started = false;                    // all of the above is written
  bool done = false;                       // reached its normal end (not killed)
  long long startedNs = 0, doneNs = 0;     // when it started and ended, nanoseconds since the epoch
  std::string dir;
};

// The runs recorded under fakeDir, by run number.
std::vector<AgentRun> agentRuns(const std::string& fakeDir);

// Waits until at least `count` runs under fakeDir have started.
bool waitForAgentRuns(const std::string& fakeDir, size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// SIGKILLs background children (child-sleep mode, FAKE_CLAUDE_LEAVE) that are still alive.
void killAgentChildren(const std::string& fakeDir);

// A per-test fake agent: bin/claude and a record directory in a fresh
// directory; leftover children are killed on destruction.
class FakeAgent {
 public:
  FakeAgent();
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  bool ok() const { return ok_; }  // false: the script could not be installed
  const std::string& binDir() const { return binDir_; }
  const std::string& recordDir() const { return recordDir_; }
  std::string program() const { return binDir_ + "/claude"; }

  // PATH (binDir first, then this process's PATH), FAKE_CLAUDE_DIR and
  // FAKE_CLAUDE_MODE, to merge into a child's environment.
  std::map<std::string, std::string> env(const std::string& mode = "ok") const;

  std::vector<AgentRun> runs() const { return agentRuns(recordDir_); }
  bool waitForRuns(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return waitForAgentRuns(recordDir_, count, timeout);
  }

 private:
  testing_support::TempDir dir_;
  std::string binDir_, recordDir_;
  bool ok_ = false;
};

}  // namespace e2e
