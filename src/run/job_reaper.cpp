#include "run/job_reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "run/leftovers.h"

namespace {

// Whether /proc/PID/environ holds needle (which begins with the NUL that
// ends the entry before it), read in pieces without allocating.
bool environHolds(pid_t pid, const char* needle, size_t len) {
  char digits[24];
  int n = 0;
  for (pid_t rest = pid; rest > 0 && n < 20; rest /= 10) digits[n++] = static_cast<char>('0' + rest % 10);
  char path[64] = "/proc/";
  size_t at = 6;
  while (n > 0) path[at++] = digits[--n];
  std::memcpy(path + at, "/environ", 9);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static char buf[65536 + 256];
  // The text before the first entry counts as a NUL, so that the first entry matches too.
  size_t kept = 1;
  buf[0] = '\0';
  bool found = false;
  for (;;) {
    ssize_t n = ::read(fd, buf + kept, 65536);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t have = kept + static_cast<size_t>(n);
    if (::memmem(buf, have, needle, len) != nullptr) {
      found = true;
      break;
    }
    // Keep the tail that may begin a match across the next read.
    kept = len - 1 < have ? len - 1 : have;
    std::memmove(buf, buf + have - kept, kept);
  }
  ::close(fd);
  return found;
}

// One pass over /proc: SIGKILL to every marked process. How many were sent.
int killMarked(const char* needle, size_t len, pid_t self) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  static char entries[32768];
  int killed = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(entries + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] < '1' || name[0] > '9') continue;
      pid_t pid = 0;
      bool digits = true;
      for (const char* c = name; *c; c++) {
        if (*c < '0' || *c > '9') digits = false;
        pid = pid * 10 + (*c - '0');
      }
      if (!digits || pid == self) continue;
      if (environHolds(pid, needle, len) && ::kill(pid, SIGKILL) == 0) killed++;
    }
  }
  ::close(dir);
  return killed;
}

// The service's ends of the reaper's two pipes: the one the reaper watches,
// and the one that stays open for as long as the reaper lives.
int watchedEnd = -1;
int goneEnd = -1;

[[noreturn]] void reap(int watched, int alive, const char* needle, size_t len) {
  // Out of the service's session, so that a terminal's signals meant for it
  // do not end the reaper first; nothing of the service's but the pipes.
  ::setsid();
  const unsigned low = static_cast<unsigned>(watched < alive ? watched : alive);
  const unsigned high = static_cast<unsigned>(watched < alive ? alive : watched);
  if (low > 0) ::close_range(0, low - 1, 0);
  if (high > low + 1) ::close_range(low + 1, high - 1, 0);
  ::close_range(high + 1, ~0U, 0);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  if (::chdir("/") != 0) {
    // Staying in the service's directory does no harm.
  }
  char byte;
  while (::read(watched, &byte, 1) < 0 && errno == EINTR) {
  }
  // A byte: the service ended cleanly, its jobs with it; a pass is still made
  // for what a job may have left. End of file: it went without ending them.
  const pid_t self = ::getpid();
  // Until a pass finds none: a marked process may still have been forking.
  for (int quiet = 0, round = 0; quiet < 3 && round < 200; round++) {
    quiet = killMarked(needle, len, self) == 0 ? quiet + 1 : 0;
    const timespec pause{0, 20 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(0);
}

}  // namespace

Status startJobReaper() {
  // "\0VORNA_JOB_ID=PREFIX": a whole entry's beginning, made before the fork.
  static std::string needle;
  needle = std::string(1, '\0') + JobProcesses::kMarkerName + "=" + JobProcesses::servicePrefix();
  int watch[2], gone[2];
  if (::pipe2(watch, O_CLOEXEC) != 0) return makeError("job reaper: pipe: " + errnoText(errno));
  if (::pipe2(gone, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(watch[0]);
    ::close(watch[1]);
    return makeError("job reaper: pipe: " + errnoText(err));
  }
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    for (int fd : {watch[0], watch[1], gone[0], gone[1]}) ::close(fd);
    return makeError("job reaper: fork: " + errnoText(err));
  }
  if (middle == 0) {
    // The middle process ends at once: the reaper is nobody's child in the service.
    if (::fork() == 0) reap(watch[0], gone[1], needle.data(), needle.size());
    ::_exit(0);
  }
  ::close(watch[0]);
  ::close(gone[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Both stay open, unused, for the life of the service: the watched end's
  // close is the reaper's signal. Close-on-exec, and closed in every child anyway.
  watchedEnd = watch[1];
  goneEnd = gone[0];
  return okStatus();
}

void finishJobReaper() {
  if (watchedEnd < 0) return;
  const char clean = 'c';
  while (::write(watchedEnd, &clean, 1) < 0 && errno == EINTR) {
  }
  // The reaper's end closes when it exits: end of file here.
  pollfd gone{goneEnd, POLLIN, 0};
  for (int left = 5000; left > 0;) {
    const int ready = ::poll(&gone, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char byte;
    const ssize_t n = ::read(goneEnd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(watchedEnd);
  ::close(goneEnd);
  watchedEnd = goneEnd = -1;
}
