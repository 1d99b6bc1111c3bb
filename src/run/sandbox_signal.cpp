#include "run/sandbox_signal.h"

#include <unistd.h>

#include <optional>
#include <sstream>
#include <vector>

#include "run/process_table.h"

// glibc 2.36 declares these without C linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

namespace {

// The process's pid in each PID namespace from the one /proc shows down to
// its own (the NSpid line of /proc/PID/status), outermost first.
std::vector<long> namespacePids(const std::string& pid) {
  std::vector<long> out;
  std::string status;
  if (!readProcFile("/proc/" + pid + "/status", status)) return out;
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    for (long n; fields >> n;) out.push_back(n);
    break;
  }
  return out;
}

}  // namespace

int signalInsideSandbox(pid_t bwrap, int sig) {
  const std::size_t ownDepth = namespacePids("self").size();
  if (ownDepth == 0) return 0;
  const std::map<pid_t, ProcessInfo> table = readProcesses();
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& [pid, info] : table) children[info.parent].push_back(pid);
  std::vector<pid_t> below = children[bwrap];
  int signalled = 0;
  for (std::size_t i = 0; i < below.size(); i++) {
    const pid_t pid = below[i];
    for (pid_t c : children[pid]) below.push_back(c);
    const ProcessInfo& info = table.at(pid);
    if (processGone(info.state)) continue;
    const std::vector<long> pids = namespacePids(std::to_string(pid));
    // Not inside: bubblewrap's own, in the service's namespace.
    if (pids.size() <= ownDepth) continue;
    // The sandbox's init.
    if (pids.size() == ownDepth + 1 && pids.back() == 1) continue;
    UniqueFd fd = openSameProcess(pid, info);
    if (fd.get() >= 0 && ::pidfd_send_signal(fd.get(), sig, nullptr, 0) == 0) signalled++;
  }
  return signalled;
}
