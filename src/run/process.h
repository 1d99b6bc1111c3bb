// Running a program to its end: find it, start it as a Child, wait, and tell
// how it ended. runShell, the logged command runner for git, sits on top.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "run/child.h"
#include "run/leftovers.h"

class JobSandbox;  // sandbox.h

// Where and how a command runs beyond its directory, program and arguments.
struct CommandScope {
  std::vector<std::string> env;         // "NAME=value" entries set over the service's environment
  const JobSandbox* sandbox = nullptr;  // the job's sandbox the command runs in; none: as the service
  std::vector<std::string> readOnly;    // paths the sandbox shows, read-only, to this command only
  bool serviceOwn = false;              // the service's own command (on a mirror): never in a job's sandbox
  std::optional<Duration> limit;        // the command's time limit; none: kCommandLimit
};

struct SpawnOptions {
  std::string program;            // looked up on PATH (of `env`) unless it contains '/'
  std::vector<std::string> args;  // arguments after argv[0]
  std::string dir;                // working directory; empty: the service's own
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  bool captureOutput = false;     // stdout and stderr into one pipe, in write order; else inherited
  // When given (and captureOutput is off), each line of the child's standard
  // output as it comes, without its "\n"; standard error is inherited. A line
  // over LineReader::kDefaultMaxLine is dropped and counted in the outcome.
  LineSink onOutputLine;
  bool newProcessGroup = false;  // the child leads a group of its own; the deadline kills the group
  ChildSet* children = nullptr;  // the set a stop reaches the child through, when given
  // When given, the child leads a session of its own and carries the job's
  // marker, and once it has ended what it left running is ended (leftovers.h).
  JobProcesses* job = nullptr;
  // When given, the program runs inside it (as the same program, arguments,
  // environment, directory and streams), `sandboxReadOnly` shown read-only.
  const JobSandbox* sandbox = nullptr;
  std::vector<std::string> sandboxReadOnly;
  // Zero: SIGKILL at the deadline. Above zero: SIGTERM at the deadline (in
  // a sandbox, to the processes inside it), and SIGKILL once this grace is
  // over if the child still runs.
  Duration deadlineGrace = Duration::zero();
  // When given: once it is true the deadline is now (a bound of the job's
  // other than its time, such as its disk).
  const std::atomic<bool>* endNow = nullptr;
};

struct ProcessOutcome {
  std::optional<Error> startError;  // "exec: \"git\": executable file not found in $PATH", "chdir DIR: ..."
  std::optional<Error> waitError;   // started, but how it ended is unknown: "wait: no child processes; ..."
  bool exited = false;
  int exitCode = 0;
  int signal = 0;
  bool coreDumped = false;
  bool deadlineKilled = false;          // killed with SIGKILL because the deadline passed
  bool deadlineTerminated = false;      // sent SIGTERM at the deadline (with a deadlineGrace)
  bool cutShort = false;                // endNow brought the deadline forward
  std::string output;                   // captured output, when captureOutput
  std::size_t droppedLines = 0;         // with onOutputLine: lines dropped for their length
  std::vector<EndedProcess> leftovers;  // with a job: what it left running, ended now

  // Whether the deadline ended it, at once or after its grace.
  bool endedByDeadline() const { return deadlineKilled || deadlineTerminated; }
  // A run the deadline cut short never counts as a success, even when it
  // exited with status 0 on SIGTERM.
  bool success() const { return !startError && !waitError && exited && exitCode == 0 && !deadlineTerminated; }
  // "exit status 1", "signal: killed", "signal: segmentation fault (core dumped)",
  // or the start or wait error's text; empty on success. A run the deadline
  // ended reads "signal: killed" however it ended after SIGTERM, as one killed
  // at once does: that text stands for the time limit.
  std::string failureText() const;
};

// Starts the program with stdin on the null device and no inherited descriptors
// beyond 0-2, waits for it, and kills it (its group too, when it leads one)
// with SIGKILL at the deadline, or after the deadlineGrace that follows SIGTERM.
ProcessOutcome runProcess(const SpawnOptions& options, std::optional<Deadline> deadline = std::nullopt);

// The service's environment as "NAME=value" texts.
std::vector<std::string> currentEnvironment();

// Sets NAME=value in env, replacing an existing value of NAME (the new one goes at the end).
void setEnv(std::vector<std::string>& env, const std::string& name, const std::string& value);

// Finds a program on a PATH text; an empty entry means the current directory.
Result<std::string> lookPath(const std::string& name, const std::string& pathValue);

// Bound on one git command: a hung clone must not stop the only worker for good.
inline constexpr Duration kCommandLimit = std::chrono::minutes(15);

struct ShellOptions {
  Duration limit = kCommandLimit;
  LineSink log;                  // where the command line goes; empty: logLine
  ChildSet* children = nullptr;  // as in SpawnOptions
  JobProcesses* job = nullptr;   // as in SpawnOptions; what was ended is logged
  CommandScope scope{};          // extra environment, and the sandbox, if any
};

// Logs "$ (cwd=DIR) NAME ARGS", runs NAME in DIR with the service's environment
// (PWD set to the absolute DIR, the scope's entries over it; inside the
// scope's sandbox when it has one), output captured; with a job, then
// "[job] ended N processes left running after NAME: ..." when there were any.
// On failure the error reads
// "NAME ARGS: FAILURE\nOUTPUT" and keeps FAILURE as its cause.
Status runShell(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
                const ShellOptions& options);
Status runShell(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
                Duration limit = kCommandLimit);
