// Child processes for the end-to-end harness: run a command to its end under a
// time limit, and tell whether some process still lives.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace e2e {

struct ProcessResult {
  std::string command;    // the command line, for messages
  bool started = false;   // false: fork/exec failed, `output` says why
  bool timedOut = false;  // killed (with its whole process group) at the time limit
  int status = -1;        // exit status, or 128 + signal number
  std::string output;     // standard output and standard error, interleaved

  bool ok() const { return started && !timedOut && status == 0; }
  // "git clone ... -> exit 128:\n<output>", for failure messages.
  std::string describe() const;
};

// Runs argv[0] (when it has no slash, looked up in the PATH the child gets) with
// this process's environment plus `env` (which overrides same-named entries),
// in `cwd` when given, standard input from /dev/null. The child leads its own
// process group, which is killed with SIGKILL when `timeout` passes.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {}, const std::string& cwd = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// True while the process exists and is not a zombie (an orphan may linger as a
// zombie when nobody reaps it, which for a test is as good as gone).
bool processAlive(int pid);

// The living (not zombie) processes of the process group.
std::vector<int> livingInGroup(int pgid);

// The living processes whose environment holds the entry "NAME=value": what
// a service started and everything they started in turn.
std::vector<int> livingWithEnvironment(const std::string& entry);

// Polls `done` every few milliseconds until it is true or `timeout` passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The text quoted for a POSIX shell when it holds anything but [A-Za-z0-9_./=:@%+,-].
std::string shellQuote(const std::string& text);

}  // namespace e2e
