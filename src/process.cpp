#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

// glibc 2.36 declares these without C linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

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

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what the pipe holds right now, without waiting for more: a grandchild
// may keep its write end open for as long as it likes.
void drainAvailable(int fd, std::string& out) {
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0) return;
  char buf[65536];
  while (available > 0) {
    ssize_t n = ::read(fd, buf, std::min<size_t>(sizeof buf, static_cast<size_t>(available)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
    available -= static_cast<int>(n);
  }
}

ProcessOutcome startFailure(std::string message) {
  ProcessOutcome outcome;
  outcome.startError = makeError(std::move(message));
  return outcome;
}

}  // namespace

std::string ProcessOutcome::failureText() const {
  if (startError) return startError->message;
  if (exited) return exitCode == 0 ? "" : "exit status " + std::to_string(exitCode);
  if (signal == 0) return "";
  const char* descr = sigdescr_np(signal);
  std::string text = "signal: " + (descr ? lower(descr) : "signal " + std::to_string(signal));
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
  std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
  env.push_back(prefix + value);
}

Result<std::string> lookPath(const std::string& name, const std::string& pathValue) {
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
      size_t end = pathValue.find(':', start);
      std::string dir = pathValue.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      if (checkExecutable(candidate) == 0) return candidate;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return makeError("exec: \"" + name + "\": executable file not found in $PATH");
}

ProcessOutcome runProcess(const SpawnOptions& options, std::optional<Deadline> deadline) {
  Result<std::string> found = lookPath(options.program, pathOf(options.env));
  if (!found.ok()) {
    ProcessOutcome outcome;
    outcome.startError = found.error();
    return outcome;
  }
  // The lookup was made from our own directory; the child changes its own
  // before exec, so a relative find must not be re-read from there.
  std::string path = found.value();
  if (path[0] != '/') {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (!ec) path = abs.lexically_normal().string();
  }

  std::vector<std::string> argStore;
  argStore.reserve(options.args.size() + 1);
  argStore.push_back(options.program);
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = options.env;
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  if (options.captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return startFailure("pipe: " + errnoText(errno));
  }
  int readFd = pipeFds[0];
  int writeFd = pipeFds[1];

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (options.captureOutput) {
    posix_spawn_file_actions_adddup2(&fa, writeFd, 1);
    posix_spawn_file_actions_adddup2(&fa, writeFd, 2);
  }
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.dir.c_str());
  // Listening and client sockets are not close-on-exec; none of them may reach the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  if (options.newProcessGroup) posix_spawnattr_setpgroup(&attr, 0);
  // A fresh program expects an empty mask and a default SIGPIPE, whatever the service set for itself.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  int spawnErr = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeFd(writeFd);
  if (spawnErr != 0) {
    closeFd(readFd);
    // The program was checked just now, so a failure is almost always the
    // directory; tell the two apart where the directory is plainly fine.
    if (!options.dir.empty()) {
      struct stat st {};
      bool dirUsable = ::stat(options.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                       ::access(options.dir.c_str(), X_OK) == 0;
      if (!dirUsable) return startFailure("chdir " + options.dir + ": " + errnoText(spawnErr));
    }
    return startFailure("fork/exec " + path + ": " + errnoText(spawnErr));
  }

  ProcessOutcome outcome;
  int pidFd = ::pidfd_open(pid, 0);
  bool killed = false;
  int status = 0;
  char buf[65536];
  while (true) {
    int timeoutMs = -1;
    if (deadline && !killed) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= Deadline::duration::zero()) {
        // SIGKILL to the group reaches grandchildren too; the pid is not reaped
        // yet, so neither number can have been reused.
        if (options.newProcessGroup) {
          ::kill(-pid, SIGKILL);
        } else {
          ::kill(pid, SIGKILL);
        }
        killed = true;
        continue;
      }
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = ms > 60000 ? 60000 : static_cast<int>(ms);
    }
    // Without a pidfd (old kernels) fall back to looking every few milliseconds.
    if (pidFd < 0 && (timeoutMs < 0 || timeoutMs > 10)) timeoutMs = 10;

    pollfd fds[2];
    nfds_t n = 0;
    int pidIndex = -1;
    int pipeIndex = -1;
    if (pidFd >= 0) {
      pidIndex = static_cast<int>(n);
      fds[n++] = pollfd{pidFd, POLLIN, 0};
    }
    if (readFd >= 0) {
      pipeIndex = static_cast<int>(n);
      fds[n++] = pollfd{readFd, POLLIN, 0};
    }
    int ready = ::poll(fds, n, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      // Nothing sane is left to wait on: stop the child rather than leave it unreaped.
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (ready > 0 && pipeIndex >= 0 && (fds[pipeIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(readFd, buf, sizeof buf);
      if (got > 0) {
        outcome.output.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeFd(readFd);
      }
    }
    bool mayHaveEnded = pidFd < 0 || (ready > 0 && pidIndex >= 0 && fds[pidIndex].revents != 0);
    if (mayHaveEnded) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) break;  // someone else reaped it; nothing left to wait for
    }
  }
  closeFd(pidFd);
  if (readFd >= 0) {
    drainAvailable(readFd, outcome.output);
    closeFd(readFd);
  }

  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
    outcome.coreDumped = WCOREDUMP(status);
    outcome.deadlineKilled = killed && outcome.signal == SIGKILL;
  }
  return outcome;
}

Status runShell(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
                Duration limit) {
  const std::string joined = joinArgs(args);
  logLine("$ (cwd=" + dir + ") " + name + " " + joined);

  std::vector<std::string> env = currentEnvironment();
  // Like the shell's PWD: absolute and tidied, but symbolic links kept as written.
  std::error_code ec;
  fs::path abs = dir.empty() ? fs::current_path(ec) : fs::absolute(dir, ec);
  if (!ec) {
    std::string pwd = abs.lexically_normal().string();
    while (pwd.size() > 1 && pwd.back() == '/') pwd.pop_back();
    setEnv(env, "PWD", pwd);
  }

  SpawnOptions options;
  options.program = name;
  options.args = args;
  options.dir = dir;
  options.env = std::move(env);
  options.captureOutput = true;
  // A limit beyond any real run would only overflow the clock: treat it as none.
  std::optional<Deadline> deadline;
  if (limit < std::chrono::hours(24 * 365 * 100))
    deadline = std::chrono::steady_clock::now() + std::max(limit, Duration::zero());
  ProcessOutcome outcome = runProcess(options, deadline);
  if (outcome.success()) return okStatus();

  std::string failure = outcome.failureText();
  Error cause = outcome.startError ? *outcome.startError : makeError(failure);
  return withCause(name + " " + joined + ": " + failure + "\n" + outcome.output, std::move(cause));
}
