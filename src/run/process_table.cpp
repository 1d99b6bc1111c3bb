/*
 * Reads processes from /proc as text and pins single ones by pidfd. readProcesses walks the
 * numeric entries and lets readStat parse each; the start time found there later lets
 * openSameProcess tell whether a pid still means the same process.
 */
#include "run/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

// glibc 2.36 declares these without C linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

bool readProcFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Cleared only once the file is open: a failed open leaves the caller's text as it was.
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::optional<ProcessInfo> readStat(pid_t pid) {
  std::string text;
  if (!readProcFile("/proc/" + std::to_string(pid) + "/stat", text)) return std::nullopt;
  // The name may hold blanks and parentheses itself: it ends at the last ')'.
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessInfo info;
  info.name = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 1));
  std::string state, skipped;
  long parent = 0, group = 0, session = 0;
  fields >> state >> parent >> group >> session;
  // The state is field 3 and the session field 6, so skipping 15 passes fields 7 to 21 and leaves
  // field 22, the start time.
  for (int i = 0; i < 15; i++) fields >> skipped;  // tty_nr to itrealvalue
  fields >> info.start;
  if (!fields || state.empty()) return std::nullopt;
  info.state = state[0];
  info.parent = static_cast<pid_t>(parent);
  info.session = static_cast<pid_t>(session);
  return info;
}

std::map<pid_t, ProcessInfo> readProcesses() {
  std::map<pid_t, ProcessInfo> table;
  DIR* dir = ::opendir("/proc");
  if (!dir) return table;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // A process that ended since it was listed is left out.
    if (std::optional<ProcessInfo> info = readStat(pid)) table.emplace(pid, std::move(*info));
  }
  ::closedir(dir);
  return table;
}

bool processGone(char state) {
  return state == 'Z' || state == 'X';
}

UniqueFd openSameProcess(pid_t pid, const ProcessInfo& seen) {
  UniqueFd fd(static_cast<int>(::pidfd_open(pid, 0)));
  if (fd.get() < 0) return fd;
  // Read after the pidfd is open: checked before, the pid could change hands in between and the
  // descriptor would hold a stranger.
  std::optional<ProcessInfo> now = readStat(pid);
  if (!now || now->start != seen.start) fd.reset();
  return fd;
}
