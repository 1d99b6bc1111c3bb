#include "run/leftovers.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "run/child.h"
#include "run/process_table.h"

// glibc 2.36 declares these without C linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

namespace {

// Jobs whose JobProcesses live; guarded by SpawnedChildren's lock, so that no
// job can start a command between the count and the decision it allows.
int runningJobs = 0;

// A round kills what it finds and waits for it to end; a process forking
// meanwhile leaves children for the next round. Bounded, so that a process
// that cannot die (stuck in the kernel) cannot hold the job for ever.
constexpr int kRounds = 10;
constexpr std::chrono::milliseconds kRoundWait{1000};
constexpr size_t kNamed = 10;
constexpr std::chrono::milliseconds kInitWait{1000};

bool carriesMarker(pid_t pid, const std::string& entry) {
  std::string env;
  if (!readProcFile("/proc/" + std::to_string(pid) + "/environ", env)) return false;
  env.insert(env.begin(), '\0');
  env.push_back('\0');
  return env.find('\0' + entry + '\0') != std::string::npos;
}

bool isSubreaper() {
  int on = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &on) == 0 && on != 0;
}

// Until each process has ended or the time is up.
void waitForEnd(std::vector<UniqueFd>& dying, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> fds;
  for (const UniqueFd& fd : dying) fds.push_back(pollfd{fd.get(), POLLIN, 0});
  while (!fds.empty()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    std::erase_if(fds, [](const pollfd& p) { return p.revents != 0; });
  }
}

// `words` times 8 random hexadecimal digits.
std::string randomHex(int words) {
  std::random_device device;
  std::string out;
  for (int i = 0; i < words; i++) {
    char word[9];
    std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(device()));
    out += word;
  }
  return out;
}

// Whether pid is the first process of a PID namespace below ours (its NSpid
// ends in 1): bubblewrap's init of a sandbox.
bool initOfInnerNamespace(pid_t pid) {
  std::string status;
  if (!readProcFile("/proc/" + std::to_string(pid) + "/status", status)) return false;
  const size_t at = status.find("\nNSpid:");
  if (at == std::string::npos) return false;
  const size_t end = status.find('\n', at + 1);
  const std::string line = status.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  return line.find('\t') != line.rfind('\t') && line.ends_with("\t1");
}

// bubblewrap's monitor exits as soon as the command has, and its sandbox's
// init (a bwrap too) follows a moment later: waited for here, it is reaped
// as nobody's leftover. One that does not end by itself is found and counted
// by the rounds as anything else.
void waitForSandboxInits(pid_t self) {
  std::vector<UniqueFd> ending;
  {
    auto lock = SpawnedChildren::lock();
    for (const auto& [pid, info] : readProcesses()) {
      if (info.parent != self || SpawnedChildren::listed(pid) || processGone(info.state)) continue;
      if (info.name != "bwrap" || !initOfInnerNamespace(pid)) continue;
      if (UniqueFd fd = openSameProcess(pid, info); fd.get() >= 0) ending.push_back(std::move(fd));
    }
  }
  if (!ending.empty()) waitForEnd(ending, kInitWait);
}

}  // namespace

const std::string& JobProcesses::servicePrefix() {
  static const std::string prefix = randomHex(2);
  return prefix;
}

JobProcesses::JobProcesses() : marker_(servicePrefix() + randomHex(2)) {
  auto lock = SpawnedChildren::lock();
  runningJobs++;
}

JobProcesses::~JobProcesses() {
  auto lock = SpawnedChildren::lock();
  runningJobs--;
}

std::vector<EndedProcess> JobProcesses::endLeftovers(pid_t session) {
  const pid_t self = ::getpid();
  const pid_t ownSession = ::getsid(0);
  const std::string entry = std::string(kMarkerName) + "=" + marker_;
  std::vector<EndedProcess> ended;
  std::set<pid_t> signalled;
  waitForSandboxInits(self);
  for (int round = 0; round < kRounds; round++) {
    std::vector<UniqueFd> dying;
    bool zombiesBelow = false;  // re-parented to us once their parents end
    {
      // No child starts meanwhile, so an unlisted child is nobody's Child.
      auto lock = SpawnedChildren::lock();
      const std::map<pid_t, ProcessInfo> table = readProcesses();
      // Only where orphans come to us can an unmarked tree be ours to end.
      const bool alone = runningJobs == 1 && isSubreaper();
      std::map<pid_t, std::vector<pid_t>> children;
      for (const auto& [pid, info] : table) children[info.parent].push_back(pid);
      for (pid_t root : children[self]) {
        if (SpawnedChildren::listed(root)) continue;
        const ProcessInfo& rootInfo = table.at(root);
        if (processGone(rootInfo.state)) {
          // Nobody waits for it: whoever's it was, it is ours to reap.
          int status = 0;
          (void)::waitpid(root, &status, WNOHANG);
          continue;
        }
        std::vector<pid_t> tree{root};
        for (size_t i = 0; i < tree.size(); i++)
          for (pid_t c : children[tree[i]]) tree.push_back(c);
        bool ours = false, inOwnSession = false;
        for (pid_t p : tree) {
          const ProcessInfo& info = table.at(p);
          if (info.session == ownSession) inOwnSession = true;
          if (info.session == session || (!processGone(info.state) && carriesMarker(p, entry))) ours = true;
        }
        // A job's processes are never in the service's session: each command
        // starts one of its own. What is must have come to us another way.
        if (!ours && !(alone && !inOwnSession)) continue;
        for (pid_t p : tree) {
          const ProcessInfo& info = table.at(p);
          if (processGone(info.state)) {
            zombiesBelow = true;
            continue;
          }
          UniqueFd fd = openSameProcess(p, info);
          if (fd.get() < 0 || ::pidfd_send_signal(fd.get(), SIGKILL, nullptr, 0) != 0) continue;
          if (signalled.insert(p).second) ended.push_back({p, info.name});
          dying.push_back(std::move(fd));
        }
      }
    }
    if (dying.empty() && !zombiesBelow) break;
    waitForEnd(dying, dying.empty() ? std::chrono::milliseconds(10) : kRoundWait);
  }
  return ended;
}

std::string describeEnded(const std::string& program, const std::vector<EndedProcess>& ended) {
  std::string text = "ended " + std::to_string(ended.size()) +
                     (ended.size() == 1 ? " process" : " processes") + " left running after " + program +
                     ": ";
  for (size_t i = 0; i < ended.size() && i < kNamed; i++) {
    if (i > 0) text += ", ";
    text += ended[i].name + " (pid " + std::to_string(ended[i].pid) + ")";
  }
  if (ended.size() > kNamed) text += ", and " + std::to_string(ended.size() - kNamed) + " more";
  return text;
}
