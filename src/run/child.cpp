#include "run/child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "run/sandbox_signal.h"

// glibc 2.36 declares these without C linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

Result<Pipe> makePipe() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return makeError("pipe: " + errnoText(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

namespace {

// A sandbox ends with bubblewrap, which dies of any signal it gets: only
// SIGKILL may go to it. Anything else goes to what runs inside; while the
// sandbox is still being made nothing runs there yet, and the signal ends the
// sandbox as it ends bubblewrap.
void deliver(pid_t pid, bool group, bool sandboxed, int sig) {
  if (sandboxed && sig != SIGKILL && signalInsideSandbox(pid, sig) > 0) return;
  ::kill(group ? -pid : pid, sig);
}

}  // namespace

void ChildSet::stop(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  stopSignal_ = sig;
  for (const auto& [pid, target] : running_) deliver(pid, target.group, target.sandboxed, sig);
}

Status ChildSet::admit() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopSignal_ != 0) return makeError("not started: stopping");
  return okStatus();
}

void ChildSet::join(pid_t pid, Target target) {
  std::lock_guard<std::mutex> lock(mu_);
  running_[pid] = target;
  // The stop came while this one was being spawned.
  if (stopSignal_ != 0) deliver(pid, target.group, target.sandboxed, stopSignal_);
}

void ChildSet::leave(pid_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  running_.erase(pid);
}

namespace {

std::mutex spawnedMu;
// pid -> how many listed children have it: a pid reaped but not yet unlisted
// may already belong to the next child.
std::map<pid_t, int> spawned;

void unlist(pid_t pid) {
  std::lock_guard<std::mutex> lock(spawnedMu);
  if (auto it = spawned.find(pid); it != spawned.end() && --it->second == 0) spawned.erase(it);
}

}  // namespace

std::unique_lock<std::mutex> SpawnedChildren::lock() {
  return std::unique_lock<std::mutex>(spawnedMu);
}

bool SpawnedChildren::listed(pid_t pid) {
  return spawned.contains(pid);
}

namespace {

// Where the child is between fork and exec; sent to the parent with the
// errno when that step fails.
enum class SpawnStep : int { ParentGone, Session, Group, Input, Output, Inherited, Directory, Exec };

struct StepFailure {
  SpawnStep step;
  int err;
};

// The program was checked just now, so a failed exec is almost always the
// program itself; a failed chdir names the directory.
Error spawnFailed(const ChildSpec& spec, StepFailure failure) {
  const std::string reason = errnoText(failure.err);
  switch (failure.step) {
    case SpawnStep::ParentGone:
      return makeError("fork/exec " + spec.path + ": the service ended while the child was starting");
    case SpawnStep::Session:
      return makeError("setsid: " + reason);
    case SpawnStep::Group:
      return makeError("setpgid: " + reason);
    case SpawnStep::Input:
      return makeError("open /dev/null: " + reason);
    case SpawnStep::Output:
      return makeError("dup2: " + reason);
    case SpawnStep::Inherited:
      return makeError("fcntl: " + reason);
    case SpawnStep::Directory:
      return makeError("chdir " + spec.dir + ": " + reason);
    case SpawnStep::Exec:
      break;
  }
  return makeError("fork/exec " + spec.path + ": " + reason);
}

// Between fork and exec only async-signal-safe calls: the other threads'
// locks were copied in whatever state they were.
[[noreturn]] void childSteps(const ChildSpec& spec, pid_t parent, int report, char* const* argv,
                             char* const* envp) {
  auto fail = [report](SpawnStep step) {
    StepFailure failure{step, errno};
    ssize_t ignored = ::write(report, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
  };
  // The service's handlers are not the program's, and a fresh program
  // expects a default SIGPIPE whatever the service set for itself.
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool handled = (current.sa_flags & SA_SIGINFO)
                             ? current.sa_sigaction != nullptr
                             : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (handled || sig == SIGPIPE) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  // Whatever way the service ends, its children end with it. The parent may
  // have gone before the setting took: then the child was handed to another.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
    errno = ESRCH;
    fail(SpawnStep::ParentGone);
  }
  if (spec.newSession) {
    if (::setsid() < 0) fail(SpawnStep::Session);
  } else if (spec.newProcessGroup) {
    if (::setpgid(0, 0) != 0) fail(SpawnStep::Group);
  }
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(SpawnStep::Input);
  // Opened as 0 when the service had none: then it must outlive the exec.
  if (in == 0 ? ::fcntl(0, F_SETFD, 0) < 0 : ::dup2(in, 0) < 0) fail(SpawnStep::Input);
  if (spec.output != -1)
    for (int target : {1, 2}) {
      if (target == 2 && spec.outputOnly) break;  // standard error stays the service's own
      if (::dup2(spec.output, target) < 0) fail(SpawnStep::Output);
    }
  if (spec.oomFirst) {
    // Best effort: a kernel without the file still runs the job.
    const int adj = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (adj >= 0) {
      ssize_t ignored = ::write(adj, "1000", 4);
      (void)ignored;
      ::close(adj);
    }
  }
  if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) fail(SpawnStep::Directory);
  // Listening and client sockets are not close-on-exec; none of them may
  // reach the program. The report pipe is close-on-exec and stays until exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (spec.inheritedFd >= 0 && ::fcntl(spec.inheritedFd, F_SETFD, 0) < 0) fail(SpawnStep::Inherited);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(spec.path.c_str(), argv, envp);
  fail(SpawnStep::Exec);
  ::_exit(127);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Reads what the pipe holds right now, without waiting for more: a grandchild
// may keep its write end open for as long as it likes.
void drainAvailable(int fd, const LineSink& out) {
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0) return;
  char buf[65536];
  while (available > 0) {
    ssize_t n = ::read(fd, buf, std::min<size_t>(sizeof buf, static_cast<size_t>(available)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out(std::string_view(buf, static_cast<size_t>(n)));
    available -= static_cast<int>(n);
  }
}

// How long one poll may wait: until the deadline, at most a minute, and only
// a few milliseconds when there is no pidfd to say that the child ended.
int pollTimeout(std::optional<Deadline> deadline, bool havePidFd) {
  int ms = -1;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
  }
  if (!havePidFd && (ms < 0 || ms > 10)) ms = 10;
  return ms;
}

// A NUL would end the text where the kernel reads it, so that the child got
// less than the caller and its log show.
std::optional<Error> cutByNul(const ChildSpec& spec) {
  auto holdsNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (holdsNul(spec.path)) return makeError("fork/exec: the program's path contains a NUL character");
  for (size_t i = 0; i < spec.argv.size(); i++)
    if (holdsNul(spec.argv[i]))
      return makeError("fork/exec " + spec.path + ": argument " + std::to_string(i) +
                       " contains a NUL character");
  if (std::any_of(spec.env.begin(), spec.env.end(), holdsNul))
    return makeError("fork/exec " + spec.path + ": an environment entry contains a NUL character");
  if (holdsNul(spec.dir)) return makeError("chdir: the directory's path contains a NUL character");
  return std::nullopt;
}

}  // namespace

Result<Child> Child::spawn(const ChildSpec& spec) {
  if (std::optional<Error> cut = cutByNul(spec)) return *cut;
  if (spec.set)
    if (Status admitted = spec.set->admit(); !admitted.ok()) return admitted.error();
  // Checked here, where the error can be told without a child.
  if (spec.output != -1 && ::fcntl(spec.output, F_GETFD) < 0) return makeError("dup2: " + errnoText(errno));

  std::vector<std::string> argStore = spec.argv;
  std::vector<std::string> envStore = spec.env;
  std::vector<char*> argv = pointers(argStore);
  std::vector<char*> envp = pointers(envStore);
  Result<Pipe> report = makePipe();
  if (!report.ok()) return report.error();
  const pid_t parent = ::getpid();
  // No handler of the service may run in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(spawnedMu);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::fork();
    if (pid == 0) childSteps(spec, parent, report->writeEnd.get(), argv.data(), envp.data());
    const int forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return makeError("fork/exec " + spec.path + ": " + errnoText(forkErr));
    spawned[pid]++;
    // Before another thread can fork a copy of it: the read below ends when the child's exec closes its own.
    report->writeEnd.reset();
  }
  StepFailure failure{};
  ssize_t got;
  do {
    got = ::read(report->readEnd.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    // It never ran the program: reap it here, it was never anyone's to signal.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    unlist(pid);
    return spawnFailed(spec, failure);
  }
  return Child(pid, spec.newProcessGroup || spec.newSession, spec.sandboxed, spec.set);
}

Child::Child(pid_t pid, bool group, bool sandboxed, ChildSet* set)
    : pid_(pid),
      group_(group),
      sandboxed_(sandboxed),
      set_(set),
      pidFd_(static_cast<int>(::pidfd_open(pid, 0))) {
  if (set_) set_->join(pid_, {group_, sandboxed_});
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      sandboxed_(other.sandboxed_),
      set_(other.set_),
      pidFd_(std::move(other.pidFd_)) {}

Child::~Child() {
  if (pid_ < 0) return;
  kill(SIGKILL);
  int ignored = 0;
  (void)reap(ignored);
}

void Child::kill(int sig) {
  // Not reaped yet, so neither the pid nor the group can have been reused.
  if (pid_ > 0) deliver(pid_, group_, sandboxed_, sig);
}

void Child::forget() {
  if (set_) set_->leave(pid_);
  pid_ = -1;
  pidFd_.reset();
}

std::optional<Error> Child::reap(int& status) {
  pid_t pid = pid_;
  forget();
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) {
      int err = errno;
      unlist(pid);
      return makeError("wait: " + errnoText(err) + "; exit status unknown");
    }
  }
  unlist(pid);
  return std::nullopt;
}

ChildExit Child::wait(std::optional<Deadline> deadline, int output, std::string& collected,
                      std::chrono::nanoseconds grace, const std::atomic<bool>* endNow) {
  return wait(
      deadline, output, [&collected](std::string_view piece) { collected.append(piece); }, grace, endNow);
}

ChildExit Child::wait(std::optional<Deadline> deadline, int output, const LineSink& onOutput,
                      std::chrono::nanoseconds grace, const std::atomic<bool>* endNow) {
  ChildExit result;
  if (pid_ < 0) {
    // Waited for before: how it ended was told then.
    result.waitError = makeError("wait: no child to wait for; exit status unknown");
    return result;
  }
  bool graceful = deadline && grace > std::chrono::nanoseconds::zero();
  // When SIGKILL is due: at the deadline, or once the grace after it is over.
  std::optional<Deadline> killAt;
  if (deadline) killAt = *deadline + (graceful ? grace : std::chrono::nanoseconds::zero());
  char buf[65536];
  while (pid_ > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (endNow && !result.cutShort && endNow->load()) {
      // As at the time limit, from now.
      result.cutShort = true;
      if (!deadline || *deadline > now) {
        deadline = now;
        graceful = grace > std::chrono::nanoseconds::zero();
        killAt = now + (graceful ? grace : std::chrono::nanoseconds::zero());
      }
    }
    if (graceful && !result.deadlineTerminated && now >= *deadline) {
      // A chance to end cleanly: tools that catch it remove their lock files.
      kill(SIGTERM);
      result.deadlineTerminated = true;
    }
    if (killAt && !result.deadlineKilled && now >= *killAt) {
      // SIGKILL to the group reaches grandchildren too.
      kill(SIGKILL);
      result.deadlineKilled = true;
    }
    // The next moment a signal is due, if any.
    std::optional<Deadline> next;
    if (graceful && !result.deadlineTerminated) {
      next = deadline;
    } else if (!result.deadlineKilled) {
      next = killAt;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int pidIndex = -1, outputIndex = -1;
    if (pidFd_.get() >= 0) {
      pidIndex = static_cast<int>(n);
      fds[n++] = pollfd{pidFd_.get(), POLLIN, 0};
    }
    if (output >= 0) {
      outputIndex = static_cast<int>(n);
      fds[n++] = pollfd{output, POLLIN, 0};
    }
    int timeout = pollTimeout(next, pidIndex >= 0);
    if (endNow && !result.cutShort && (timeout < 0 || timeout > 500)) timeout = 500;
    int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      // Nothing sane is left to wait on: stop the child and what it started,
      // as at the deadline, rather than leave them running unwatched.
      Error failed = makeError("poll: " + errnoText(errno) + "; exit status unknown");
      kill(SIGKILL);
      int ignored = 0;
      (void)reap(ignored);
      result.waitError = failed;
      break;
    }
    if (ready > 0 && outputIndex >= 0 && (fds[outputIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(output, buf, sizeof buf);
      if (got > 0) {
        onOutput(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        output = -1;  // the end: nothing more to read, whoever still holds it open
      }
    }
    bool mayHaveEnded = pidIndex < 0 || (ready > 0 && fds[pidIndex].revents != 0);
    if (!mayHaveEnded) continue;
    // Looked at without reaping, so that the pid leaves the set first.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid != pid_) continue;  // still running
      result.waitError = reap(result.status);
    } else if (errno != EINTR) {
      // Reaped by someone else (SIGCHLD ignored does that): the status is lost.
      result.waitError = makeError("wait: " + errnoText(errno) + "; exit status unknown");
      const pid_t pid = pid_;
      forget();
      unlist(pid);
    }
  }
  if (output >= 0) drainAvailable(output, onOutput);
  return result;
}
