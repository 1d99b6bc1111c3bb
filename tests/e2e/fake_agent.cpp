#include "fake_agent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "child_process.h"

#ifndef VORNA_E2E_FAKE_CLAUDE
#error "VORNA_E2E_FAKE_CLAUDE must name the fake-claude script"
#endif

namespace e2e {

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;

std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

std::string chompLine(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool installFakeAgent(const std::string& binDir) {
  std::error_code ec;
  fs::create_directories(binDir, ec);
  const std::string script = readFile(VORNA_E2E_FAKE_CLAUDE);
  if (script.rfind("#!", 0) != 0) return false;
  // Written through a close-on-exec descriptor and renamed into place: a
  // descriptor open for writing that leaks into a concurrently forked child
  // would make exec fail with "Text file busy".
  const std::string tmp = binDir + "/.claude.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < script.size()) {
    ssize_t n = ::write(fd, script.data() + off, script.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  bool ok = off == script.size() && ::fchmod(fd, 0755) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(tmp.c_str(), (binDir + "/claude").c_str()) == 0;
}

std::vector<AgentRun> agentRuns(const std::string& fakeDir) {
  std::vector<std::pair<long, std::string>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fakeDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("run-", 0) != 0) continue;
    const std::string number = name.substr(4);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
    found.emplace_back(std::atol(number.c_str()), entry.path().string());
  }
  std::sort(found.begin(), found.end());

  std::vector<AgentRun> runs;
  for (const auto& [n, dir] : found) {
    AgentRun r;
    r.dir = dir;
    r.args = splitNul(readFile(dir + "/args"));
    for (const auto& entry : splitNul(readFile(dir + "/env"))) {
      auto eq = entry.find('=');
      if (eq != std::string::npos) r.env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    if (auto it = r.env.find("PWD"); it != r.env.end()) r.pwd = it->second;
    r.cwd = chompLine(readFile(dir + "/cwd"));
    r.branch = chompLine(readFile(dir + "/branch"));
    r.stdinText = readFile(dir + "/stdin");
    r.stdinPath = chompLine(readFile(dir + "/stdin-path"));
    int k = 0;
    for (const auto& line : testing_support::lines(readFile(dir + "/probe"))) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      r.probed.push_back(
          {line.substr(0, tab), line.substr(tab + 1), readFile(dir + "/probe-" + std::to_string(++k))});
    }
    r.childPid = std::atoi(readFile(dir + "/child.pid").c_str());
    r.pid = std::atoi(readFile(dir + "/pid").c_str());
    for (const char* what : {"child", "daemon", "bare-daemon"})
      if (int pid = std::atoi(readFile(dir + "/left-" + what + ".pid").c_str()); pid > 0) r.left[what] = pid;
    r.started = exists(dir + "/started");
    r.done = exists(dir + "/done");
    for (auto [file, into] : {std::pair{"/started", &r.startedNs}, std::pair{"/done", &r.doneNs}})
      if (std::string t = readFile(dir + file); !t.empty()) *into = std::atoll(t.c_str());
    runs.push_back(std::move(r));
  }
  return runs;
}

bool waitForAgentRuns(const std::string& fakeDir, size_t count, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        auto runs = agentRuns(fakeDir);
        return std::count_if(runs.begin(), runs.end(), [](const AgentRun& r) { return r.started; }) >=
               static_cast<long>(count);
      },
      timeout);
}

void killAgentChildren(const std::string& fakeDir) {
  for (const auto& run : agentRuns(fakeDir)) {
    std::vector<int> pids{run.childPid};
    for (const auto& [what, pid] : run.left) pids.push_back(pid);
    // The name check guards against a pid that was reused since.
    for (int pid : pids)
      if (pid > 0 && processAlive(pid) &&
          chompLine(readFile("/proc/" + std::to_string(pid) + "/comm")) == "sleep")
        ::kill(pid, SIGKILL);
  }
}

FakeAgent::FakeAgent() : binDir_(dir_.path + "/bin"), recordDir_(dir_.path + "/runs") {
  std::error_code ec;
  fs::create_directories(recordDir_, ec);
  ok_ = installFakeAgent(binDir_);
}

FakeAgent::~FakeAgent() {
  killAgentChildren(recordDir_);
}

std::map<std::string, std::string> FakeAgent::env(const std::string& mode) const {
  const char* path = std::getenv("PATH");
  return {{"PATH", binDir_ + ":" + (path && *path ? path : "/usr/bin:/bin")},
          {"FAKE_CLAUDE_DIR", recordDir_},
          {"FAKE_CLAUDE_MODE", mode}};
}

}  // namespace e2e
