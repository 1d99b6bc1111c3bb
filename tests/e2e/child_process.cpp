#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

std::string findProgram(const std::string& name, const std::map<std::string, std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  auto given = env.find("PATH");
  std::string dirs = given != env.end() ? given->second : path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos && extra.count(entry.substr(0, eq))) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int decodeStatus(int st) {
  return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

// Reads what is there without blocking; false at EOF or error.
bool drain(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

std::string ProcessResult::describe() const {
  std::string text = command + " -> ";
  if (!started)
    text += "not started";
  else if (timedOut)
    text += "killed at the time limit";
  else
    text += "exit " + std::to_string(status);
  return text + ":\n" + output;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& cwd, std::chrono::milliseconds timeout) {
  ProcessResult r;
  for (const auto& a : argv) r.command += (r.command.empty() ? "" : " ") + shellQuote(a);
  if (argv.empty()) {
    r.output = "empty command";
    return r;
  }
  std::string program = findProgram(argv[0], env);
  if (program.empty()) {
    r.output = argv[0] + ": not found in PATH";
    return r;
  }

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  std::vector<std::string> envs = mergedEnvironment(env);
  std::vector<char*> envp = pointers(envs);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    r.output = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    r.output = std::string("pipe: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Dies with the test even when the test itself is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(127);
    int nul = ::open("/dev/null", O_RDONLY);
    ::dup2(nul, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    // Nothing else of the test's leaks into the child (the report pipe closes on exec).
    ::close_range(3, static_cast<unsigned>(err[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(err[1]) + 1, ~0U, 0);
    int stage = 0;
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      stage = 1;
    } else {
      ::execve(program.c_str(), argp.data(), envp.data());
      stage = 2;
    }
    int report[2] = {stage, errno};
    ssize_t ignored = ::write(err[1], report, sizeof report);
    (void)ignored;
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    r.output = std::string("fork: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  // Also set here, so that a kill at the time limit finds the group at once.
  ::setpgid(pid, pid);

  int report[2] = {0, 0};
  ssize_t got = ::read(err[0], report, sizeof report);
  ::close(err[0]);
  r.started = got != static_cast<ssize_t>(sizeof report);
  if (!r.started) {
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    r.output =
        std::string(report[0] == 1 ? "chdir " + cwd : "exec " + program) + ": " + std::strerror(report[1]);
    return r;
  }

  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool pipeOpen = true;
  for (;;) {
    if (pipeOpen) {
      pollfd p{out[0], POLLIN, 0};
      ::poll(&p, 1, 20);
      pipeOpen = drain(out[0], r.output);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      r.status = decodeStatus(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      r.timedOut = true;
      r.status = decodeStatus(st);
      break;
    }
  }
  // What is already in the pipe; a background child that keeps it open is not waited for.
  if (pipeOpen) drain(out[0], r.output);
  ::close(out[0]);
  return r;
}

namespace {

// A process may end between the open and the read, which then fails with
// ESRCH. Read by inserting the stream buffer, which turns that failure into an
// empty text; an istreambuf_iterator would let libstdc++'s exception through.
std::string readProc(int pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool processAlive(int pid) {
  if (pid <= 0) return false;
  const std::string stat = readProc(pid, "stat");
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

namespace {

// Every pid in /proc but this process's.
std::vector<int> allPids() {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid != ::getpid()) pids.push_back(pid);
  }
  return pids;
}

}  // namespace

std::vector<int> livingInGroup(int pgid) {
  std::vector<int> out;
  for (int pid : allPids()) {
    if (!processAlive(pid)) continue;
    // The fields after the command's closing parenthesis: state, ppid, pgrp.
    const std::string stat = readProc(pid, "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    int ppid = 0, pgrp = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid)
      out.push_back(pid);
  }
  return out;
}

std::vector<int> livingWithEnvironment(const std::string& entry) {
  std::vector<int> out;
  for (int pid : allPids()) {
    const std::string env = readProc(pid, "environ");
    bool found = false;
    for (std::size_t at = 0; at < env.size() && !found;) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      found = env.compare(at, end - at, entry) == 0;
      at = end + 1;
    }
    if (found && processAlive(pid)) out.push_back(pid);
  }
  return out;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string shellQuote(const std::string& text) {
  bool plain = !text.empty();
  for (unsigned char c : text)
    if (!std::isalnum(c) && !std::strchr("_./=:@%+,-", c)) plain = false;
  if (plain) return text;
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace e2e
