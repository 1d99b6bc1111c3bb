#include "child.h"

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

// glibc 2.36 declares these without C linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Pipe> makePipe() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return makeError("pipe: " + errnoText(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void ChildSet::stop(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  stopSignal_ = sig;
  for (const auto& [pid, group] : running_) ::kill(group ? -pid : pid, sig);
}

Status ChildSet::admit() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopSignal_ != 0) return makeError("not started: stopping");
  return okStatus();
}

void ChildSet::join(pid_t pid, bool group) {
  std::lock_guard<std::mutex> lock(mu_);
  running_[pid] = group;
  // The stop came while this one was being spawned.
  if (stopSignal_ != 0) ::kill(group ? -pid : pid, stopSignal_);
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

// posix_spawn's two attribute objects, destroyed on every way out.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  int initError = ::posix_spawn_file_actions_init(&actions);
  ~SpawnActions() {
    if (initError == 0) ::posix_spawn_file_actions_destroy(&actions);
  }
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  int initError = ::posix_spawnattr_init(&attr);
  ~SpawnAttributes() {
    if (initError == 0) ::posix_spawnattr_destroy(&attr);
  }
};

// The failure of one preparation step, named after the call.
Error stepFailed(const char* call, int err) {
  return makeError(std::string(call) + ": " + errnoText(err));
}

// What the child does between fork and exec.
Status fileActions(SpawnActions& fa, const ChildSpec& spec) {
  if (fa.initError) return stepFailed("posix_spawn_file_actions_init", fa.initError);
  if (int e = ::posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0))
    return stepFailed("posix_spawn_file_actions_addopen", e);
  if (spec.output != -1) {
    for (int target : {1, 2})
      if (int e = ::posix_spawn_file_actions_adddup2(&fa.actions, spec.output, target))
        return stepFailed("posix_spawn_file_actions_adddup2", e);
  }
  if (!spec.dir.empty())
    if (int e = ::posix_spawn_file_actions_addchdir_np(&fa.actions, spec.dir.c_str()))
      return stepFailed("posix_spawn_file_actions_addchdir_np", e);
  // Listening and client sockets are not close-on-exec; none of them may reach the child.
  if (int e = ::posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3))
    return stepFailed("posix_spawn_file_actions_addclosefrom_np", e);
  return okStatus();
}

Status attributes(SpawnAttributes& sa, const ChildSpec& spec) {
  if (sa.initError) return stepFailed("posix_spawnattr_init", sa.initError);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session leader leads its group already and may not change it.
  const bool setGroup = spec.newProcessGroup && !spec.newSession;
  if (setGroup) flags |= POSIX_SPAWN_SETPGROUP;
  if (spec.newSession) flags |= POSIX_SPAWN_SETSID;
  if (int e = ::posix_spawnattr_setflags(&sa.attr, flags)) return stepFailed("posix_spawnattr_setflags", e);
  if (setGroup)
    if (int e = ::posix_spawnattr_setpgroup(&sa.attr, 0)) return stepFailed("posix_spawnattr_setpgroup", e);
  // A fresh program expects an empty mask and a default SIGPIPE, whatever the service set for itself.
  sigset_t none;
  sigemptyset(&none);
  if (int e = ::posix_spawnattr_setsigmask(&sa.attr, &none))
    return stepFailed("posix_spawnattr_setsigmask", e);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int e = ::posix_spawnattr_setsigdefault(&sa.attr, &defaults))
    return stepFailed("posix_spawnattr_setsigdefault", e);
  return okStatus();
}

// The program was checked just now, so a failed spawn is almost always the
// directory; tell the two apart where the directory is plainly fine.
Error spawnFailed(const ChildSpec& spec, int err) {
  if (!spec.dir.empty()) {
    struct stat st {};
    bool dirUsable =
        ::stat(spec.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(spec.dir.c_str(), X_OK) == 0;
    if (!dirUsable) return makeError("chdir " + spec.dir + ": " + errnoText(err));
  }
  return makeError("fork/exec " + spec.path + ": " + errnoText(err));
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
  SpawnActions fa;
  if (Status prepared = fileActions(fa, spec); !prepared.ok()) return prepared.error();
  SpawnAttributes sa;
  if (Status prepared = attributes(sa, spec); !prepared.ok()) return prepared.error();

  std::vector<std::string> argStore = spec.argv;
  std::vector<std::string> envStore = spec.env;
  std::vector<char*> argv = pointers(argStore);
  std::vector<char*> envp = pointers(envStore);
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(spawnedMu);
    if (int e = ::posix_spawn(&pid, spec.path.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data()))
      return spawnFailed(spec, e);
    spawned[pid]++;
  }
  return Child(pid, spec.newProcessGroup || spec.newSession, spec.set);
}

Child::Child(pid_t pid, bool group, ChildSet* set)
    : pid_(pid), group_(group), set_(set), pidFd_(static_cast<int>(::pidfd_open(pid, 0))) {
  if (set_) set_->join(pid_, group_);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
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
  if (pid_ > 0) ::kill(group_ ? -pid_ : pid_, sig);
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
                      std::chrono::nanoseconds grace) {
  ChildExit result;
  if (pid_ < 0) {
    // Waited for before: how it ended was told then.
    result.waitError = makeError("wait: no child to wait for; exit status unknown");
    return result;
  }
  const bool graceful = deadline && grace > std::chrono::nanoseconds::zero();
  // When SIGKILL is due: at the deadline, or once the grace after it is over.
  std::optional<Deadline> killAt;
  if (deadline) killAt = *deadline + (graceful ? grace : std::chrono::nanoseconds::zero());
  char buf[65536];
  while (pid_ > 0) {
    const auto now = std::chrono::steady_clock::now();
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
    int ready = ::poll(fds, n, pollTimeout(next, pidIndex >= 0));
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
        collected.append(buf, static_cast<size_t>(got));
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
  if (output >= 0) drainAvailable(output, collected);
  return result;
}
