#include "worker.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "log.h"
#include "process.h"
#include "prompt.h"

Worker::Worker(Config c) : cfg(std::move(c)) {}

bool Worker::Enqueue(Job job) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (queue.size() < kCapacity) {
      queue.push_back(std::move(job));
      nonEmpty.notify_one();
      return true;
    }
  }
  logLine("[queue] FULL \u2014 dropping " + job.EventType + " on " + job.Event.Repository.FullName);
  return false;
}

Job Worker::take() {
  std::unique_lock<std::mutex> lock(mu);
  nonEmpty.wait(lock, [this] { return !queue.empty(); });
  Job job = std::move(queue.front());
  queue.pop_front();
  return job;
}

std::size_t Worker::waiting() {
  std::lock_guard<std::mutex> lock(mu);
  return queue.size();
}

void Worker::run() {
  for (;;) {
    Job job = take();
    auto start = std::chrono::steady_clock::now();
    std::string tag = job.Event.Repository.FullName + "#" + std::to_string(job.Trigger.Number);
    logLine("[job " + tag + "] starting (event=" + job.EventType + " reason=" + job.Trigger.Reason + ")");
    Status handled = handle(job);
    auto elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    if (!handled.ok()) {
      logLine("[job " + tag + "] FAILED after " + formatDuration(elapsed) + ": " + handled.error().message);
    } else {
      logLine("[job " + tag + "] done in " + formatDuration(elapsed));
    }
  }
}

Worker& NewWorker(Config cfg) {
  // Lives as long as the process: the loop thread holds it.
  auto* worker = new Worker(std::move(cfg));
  std::thread([worker] { worker->run(); }).detach();
  return *worker;
}

namespace {

// A new directory "vorna-<random u32>" with mode 0700 under root; an existing
// name is never reused.
Result<std::string> makeWorkspace(const std::string& root) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> dist;
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string path = (std::filesystem::path(root) / ("vorna-" + std::to_string(dist(rng)))).string();
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return makeError("mkdir " + path + ": " + errnoText(errno));
  }
  return makeError("mkdirtemp " + root + "/vorna-*: file already exists");
}

// Runs the clean-up of a workspace on every way out of handle.
struct WorkspaceGuard {
  std::string path;
  bool preserve = false;
  ~WorkspaceGuard() {
    if (preserve) {
      logLine("[workspace] preserved at " + path);
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

Status Worker::handle(const Job& job) {
  std::string root = cfg.WorkspaceRoot.empty() ? systemTempDir() : cfg.WorkspaceRoot;
  auto ws = makeWorkspace(root);
  if (!ws.ok()) return wrap("mkdtemp", ws.error());
  WorkspaceGuard guard{ws.value()};
  const std::string repoDir = (std::filesystem::path(ws.value()) / "repo").string();

  const std::string& sshURL = job.Event.Repository.SSHURL;
  if (sshURL.empty()) return makeError("repository has no ssh_url; cannot clone");
  // git would read a leading hyphen as an option.
  if (sshURL[0] == '-')
    return makeError("clone: ssh_url " + quote(sshURL) + " begins with a hyphen; refusing to pass it to git");
  std::error_code ec;
  std::string target = std::filesystem::absolute(repoDir, ec).string();
  if (ec) target = repoDir;
  if (Status cloned = runShell(ws.value(), "git", {"clone", sshURL, target}); !cloned.ok())
    return wrap("clone", cloned.error());

  const Trigger& trig = job.Trigger;
  if (trig.IsPR && !trig.BranchHint.empty()) {
    const std::string& branch = trig.BranchHint;
    if (branch[0] == '-') {
      logLine("[job] warn: fetch " + branch + ": branch name begins with a hyphen; not passed to git");
    } else if (Status fetched = runShell(repoDir, "git", {"fetch", "origin", branch}); !fetched.ok()) {
      logLine("[job] warn: fetch " + branch + ": " + fetched.error().message);
    } else if (Status switched = runShell(repoDir, "git", {"checkout", branch}); !switched.ok()) {
      logLine("[job] warn: checkout " + branch + ": " + switched.error().message);
    }
  }

  std::string prompt = buildPrompt(job, repoDir);
  auto deadline = std::chrono::steady_clock::now() + cfg.JobTimeout;
  if (cfg.JobTimeout <= Duration::zero()) {
    guard.preserve = true;
    return wrap("claude", makeError("context deadline exceeded"));
  }

  SpawnOptions agent;
  agent.program = "claude";
  agent.args = {"-p", prompt, "--permission-mode", "bypassPermissions"};
  agent.dir = repoDir;
  agent.env = currentEnvironment();
  setEnv(agent.env, "CLAUDE_CODE_AUTO_MEMORY", "0");
  agent.captureOutput = false;
  // Tools the agent started die with it at the deadline.
  agent.newProcessGroup = true;
  ProcessOutcome outcome = runProcess(agent, deadline);
  if (!outcome.success()) {
    guard.preserve = true;
    return wrap("claude", outcome.startError ? *outcome.startError : makeError(outcome.failureText()));
  }
  return okStatus();
}
