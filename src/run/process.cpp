/*
 * Runs one program from lookup to the end of what it left behind. runProcess resolves the file on
 * the child's own PATH, opens a pipe and a sandbox filter where the options ask for them, hands a
 * ChildSpec to Child::spawn, waits, and turns the ChildExit into a ProcessOutcome. A job's
 * leftovers are ended last, because that needs the command reaped first. runShell builds on this
 * for logged commands: it prepares the environment and the deadline, captures the output and folds
 * it into the error when the command fails.
 */
#include "run/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/line_reader.h"
#include "base/text.h"
#include "run/sandbox.h"
#include "run/seccomp_filter.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

// 0 when the path names an executable regular file, else the reason it does not.
int checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // A directory usually passes the X_OK test below, so the file type has to be ruled out first.
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

std::string pathOf(const std::vector<std::string>& env) {
  std::string value;
  for (const std::string& entry : env) {
    if (entry.compare(0, 5, "PATH=") == 0) value = entry.substr(5);  // the last one wins, as getenv's would
  }
  return value;
}

// With exited left false, success() is false for such an outcome.
ProcessOutcome startFailure(Error error) {
  ProcessOutcome outcome;
  outcome.startError = std::move(error);
  return outcome;
}

}  // namespace

std::string ProcessOutcome::failureText() const {
  if (startError) return startError->message;
  if (waitError) return waitError->message;
  if (deadlineTerminated) return "signal: killed";
  if (exited) return exitCode == 0 ? "" : "exit status " + std::to_string(exitCode);
  if (signal == 0) return "";
  // Null for a number without a description: signal N then reads "signal: signal N".
  const char* descr = sigdescr_np(signal);
  std::string text = "signal: " + (descr ? asciiLower(descr) : "signal " + std::to_string(signal));
  if (coreDumped) text += " (core dumped)";
  return text;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  return env;
}

void setEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  // The "=" in the prefix keeps longer names apart: setting PATH leaves PATHEXT alone. Duplicates
  // of the name all go, so one entry remains.
  std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
  env.push_back(prefix + value);
}

Result<std::string> lookPath(const std::string& name, const std::string& pathValue) {
  // A name with a '/' is taken as a path and never searched for; it is returned as written,
  // possibly relative.
  if (name.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
      return makeError("exec: \"" + name + "\": stat " + name + ": " + errnoText(errno));
    }
    int err = checkExecutable(name);
    if (err == 0) return name;
    return makeError("exec: \"" + name + "\": " + errnoText(err));
  }
  if (!name.empty() && !pathValue.empty()) {
    size_t start = 0;
    while (true) {
      // An empty entry counts wherever it stands. For "/bin:" the first round takes "/bin" and
      // sets start to 5, the text's end; the second finds no colon, gets an empty entry, tries "."
      // and stops.
      size_t end = pathValue.find(':', start);
      std::string dir = pathValue.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      // A candidate that fails for whatever reason is passed over, so a file without execute
      // permission does not hide a usable one further along.
      if (checkExecutable(candidate) == 0) return candidate;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return makeError("exec: \"" + name + "\": executable file not found in $PATH");
}

namespace {

// The program's file, absolute when it was found relative to our own
// directory: the child changes its own before exec.
Result<std::string> resolveProgram(const SpawnOptions& options) {
  // The PATH searched is the one the child will get, not the service's, so an entry set over it
  // for this command decides which file runs.
  Result<std::string> found = lookPath(options.program, pathOf(options.env));
  if (!found.ok()) return found;
  std::string path = found.value();
  // A path that was found is never empty: it holds at least a '/'.
  if (path[0] != '/') {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (!ec) path = abs.lexically_normal().string();
  }
  return path;
}

ChildSpec childSpec(const SpawnOptions& options, std::string path, int output, int filterFd) {
  ChildSpec spec;
  spec.path = std::move(path);
  spec.argv.reserve(options.args.size() + 1);
  // argv[0] stays the name the caller gave, while spec.path is the file that was found.
  spec.argv.push_back(options.program);
  spec.argv.insert(spec.argv.end(), options.args.begin(), options.args.end());
  spec.env = options.env;
  spec.dir = options.dir;
  spec.output = output;
  // captureOutput wins when both are set; runProcess picks its way of waiting by the same rule.
  spec.outputOnly = !options.captureOutput && static_cast<bool>(options.onOutputLine);
  spec.newProcessGroup = options.newProcessGroup;
  spec.set = options.children;
  if (options.job) {
    // The session and the marker are how what it leaves running is found.
    spec.newSession = true;
    // Set on the spec's copy, replacing a marker the given environment may already hold.
    setEnv(spec.env, JobProcesses::kMarkerName, options.job->marker());
    spec.oomFirst = true;
  }
  if (options.sandbox) {
    // bubblewrap finds the program inside as it was found here: the same
    // PATH, the same files, the same working directory.
    std::vector<std::string> inner = spec.argv;
    spec.argv = options.sandbox->command(options.dir, inner, options.sandboxReadOnly, filterFd);
    // The path found earlier is dropped here, but looking it up still served: a missing program is
    // reported as a start error before any sandbox is started.
    spec.path = options.sandbox->program();
    spec.sandboxed = true;
    // The same number stands in the sandbox's arguments after --seccomp, so the child must keep
    // the descriptor open under it.
    spec.inheritedFd = filterFd;
  }
  return spec;
}

ProcessOutcome outcomeOf(const ChildExit& exit, std::string output) {
  ProcessOutcome outcome;
  outcome.output = std::move(output);
  if (exit.waitError) {
    // The status means nothing here, so exited stays false and signal 0.
    outcome.waitError = exit.waitError;
  } else if (WIFEXITED(exit.status)) {
    outcome.exited = true;
    outcome.exitCode = WEXITSTATUS(exit.status);
  } else if (WIFSIGNALED(exit.status)) {
    outcome.signal = WTERMSIG(exit.status);
    outcome.coreDumped = WCOREDUMP(exit.status);
    // A child that exited by itself or died of another signal just as the deadline passed is
    // reported by its own end, not as killed.
    outcome.deadlineKilled = exit.deadlineKilled && outcome.signal == SIGKILL;
  }
  outcome.deadlineTerminated = exit.deadlineTerminated;
  outcome.cutShort = exit.cutShort;
  return outcome;
}

}  // namespace

ProcessOutcome runProcess(const SpawnOptions& options, std::optional<Deadline> deadline) {
  Result<std::string> program = resolveProgram(options);
  if (!program.ok()) return startFailure(program.error());
  Pipe pipe;
  if (options.captureOutput || options.onOutputLine) {
    Result<Pipe> made = makePipe();
    if (!made.ok()) return startFailure(made.error());
    pipe = std::move(made).value();
  }
  // bubblewrap reads the filter from its descriptor; each sandbox a copy of its own.
  UniqueFd filter;
  if (options.sandbox) {
    Result<UniqueFd> made = userNamespaceFilter();
    if (!made.ok()) return startFailure(wrap("sandbox", made.error()));
    // childSpec passes on only the number, so this owner has to live past the spawn.
    filter = std::move(made).value();
  }
  Result<Child> child = Child::spawn(childSpec(options, program.value(), pipe.writeEnd.get(), filter.get()));
  pipe.writeEnd.reset();  // the child has its own copy; ours would keep the pipe from ending
  if (!child.ok()) return startFailure(child.error());
  // A job's command leads its own session, whose id is its pid; endLeftovers needs it after the
  // child is gone.
  const pid_t session = child->pid();
  std::string output;
  std::optional<LineReader> lines;
  ChildExit exit;
  if (options.captureOutput || !options.onOutputLine) {
    exit = child->wait(deadline, pipe.readEnd.get(), output, options.deadlineGrace, options.endNow);
  } else {
    lines.emplace(options.onOutputLine);
    exit = child->wait(
        deadline, pipe.readEnd.get(), [&lines](std::string_view piece) { lines->feed(piece); },
        options.deadlineGrace, options.endNow);
    lines->finish();
  }
  ProcessOutcome outcome = outcomeOf(exit, std::move(output));
  if (lines) outcome.droppedLines = lines->dropped();
  // Done however the command ended, a failed wait included; only a start failure returns before
  // this.
  if (options.job) outcome.leftovers = options.job->endLeftovers(session);
  return outcome;
}

Status runShell(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
                Duration limit) {
  ShellOptions options;
  options.limit = limit;
  return runShell(dir, name, args, options);
}

// No shell is involved: the arguments reach the program one by one, and the joined text serves the
// log and the error only.
Status runShell(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
                const ShellOptions& shell) {
  // Arguments such as a clone URL or a branch come from deliveries: escaped for the log.
  const std::string joined = escapeControls(joinArgs(args));
  const std::string line = "$ (cwd=" + dir + ") " + name + " " + joined;
  if (shell.log) {
    shell.log(line);
  } else {
    logLine(line);
  }

  std::vector<std::string> env = currentEnvironment();
  // Like the shell's PWD: absolute and tidied, but symbolic links kept as written.
  std::error_code ec;
  fs::path abs = dir.empty() ? fs::current_path(ec) : fs::absolute(dir, ec);
  if (!ec) {
    // With the service in /srv, "repo/../work/" becomes "/srv/work/" and then loses its last
    // slash; "/" alone is kept.
    std::string pwd = abs.lexically_normal().string();
    while (pwd.size() > 1 && pwd.back() == '/') pwd.pop_back();
    setEnv(env, "PWD", pwd);
  }

  for (const std::string& entry : shell.scope.env) {
    // Split at the first '=': "A=b=c" sets A to "b=c", and a bare "A" sets it to the empty text.
    const size_t eq = entry.find('=');
    setEnv(env, entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
  }

  SpawnOptions options;
  options.program = name;
  options.args = args;
  options.dir = dir;
  options.env = std::move(env);
  options.sandbox = shell.scope.sandbox;
  options.sandboxReadOnly = shell.scope.readOnly;
  options.captureOutput = true;
  options.children = shell.children;
  options.job = shell.job;
  // A limit beyond any real run would only overflow the clock: treat it as none.
  std::optional<Deadline> deadline;
  // A negative limit counts as zero, which puts the deadline at the present moment.
  if (shell.limit < std::chrono::hours(24 * 365 * 100))
    deadline = std::chrono::steady_clock::now() + std::max(shell.limit, Duration::zero());
  ProcessOutcome outcome = runProcess(options, deadline);
  // Logged before the result is looked at, so a successful command's leftovers show up too.
  if (!outcome.leftovers.empty()) {
    const std::string ended = "[job] " + describeEnded(name, outcome.leftovers);
    if (shell.log) {
      shell.log(ended);
    } else {
      logLine(ended);
    }
  }
  if (outcome.success()) return okStatus();

  std::string failure = outcome.failureText();
  // A start error is copied so that only its message changes. A git fetch that exits with 128
  // reads "git fetch: exit status 128", then its output on the next line.
  Error failed = outcome.startError ? *outcome.startError : makeError(failure);
  failed.message = name + " " + joined + ": " + failure + "\n" + outcome.output;
  return failed;
}
