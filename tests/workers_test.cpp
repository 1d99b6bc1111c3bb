// The worker loop with the real queue and runJob: the observers, and the stop
// (SIGTERM to running agents' groups, SIGKILL after the grace, jobs left
// waiting). The clone is faked; the agent is a real shell script.
#include "workers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "child_process.h"
#include "log.h"
#include "support.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;

namespace {

// git is not run (a clone makes the directory); the agent is `sh -c SCRIPT`,
// started by the real runner so that a stop reaches it.
class ScriptedAgent : public JobRunner {
 public:
  ScriptedAgent(std::string linePrefix, ChildSet& children, std::string script)
      : real_(std::move(linePrefix), &children), script_(std::move(script)) {}
  void log(std::string_view message) override { real_.log(message); }
  Status shell(const std::string&, const std::string&, const std::vector<std::string>& args) override {
    if (args.at(0) == "clone") fs::create_directories(args.at(2));
    return okStatus();
  }
  ProcessOutcome run(const SpawnOptions& options, Deadline deadline) override {
    SpawnOptions script = options;
    script.program = "sh";
    script.args = {"-c", script_};
    return real_.run(script, deadline);
  }

 private:
  ProcessRunner real_;
  std::string script_;
};

RunnerFactory scripted(const std::string& script) {
  return [script](std::string linePrefix, ChildSet& children) -> std::unique_ptr<JobRunner> {
    return std::make_unique<ScriptedAgent>(std::move(linePrefix), children, script);
  };
}

struct Recorder : JobObserver {
  std::mutex mu;
  std::vector<std::string> events;
  Duration elapsedSum{};
  void jobStarted(const Job& job) override {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back("started #" + std::to_string(job.Trigger.Number));
  }
  void jobFinished(const Job& job, const Status& outcome, Duration elapsed) override {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back("finished #" + std::to_string(job.Trigger.Number) + ": " +
                     (outcome.ok() ? "ok" : outcome.error().message));
    elapsedSum += elapsed;
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  Lines() {
    setLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(line.substr(20));
    });
  }
  ~Lines() { setLogSink(nullptr); }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

Job job(std::int64_t number, const std::string& repo = "acme/api") {
  Job j;
  j.EventType = "issues";
  j.Event.Repository.FullName = repo;
  j.Event.Repository.SSHURL = "ssh://git.example.test/" + repo + ".git";
  j.Trigger.Reason = "mention";
  j.Trigger.Number = number;
  return j;
}

Config config(const std::string& root) {
  Config cfg;
  cfg.WorkspaceRoot = root;
  cfg.JobTimeout = std::chrono::minutes(20);
  return cfg;
}

}  // namespace

TEST(Workers, observersSeeEveryJobInOrder) {
  TempDir root;
  Lines log;
  JobQueue queue;
  Recorder recorder;
  {
    Workers workers(config(root.path), queue, {&recorder}, scripted("exit 0"));
    ASSERT_TRUE(queue.Enqueue(job(1)));
    ASSERT_TRUE(queue.Enqueue(job(2)));
    ASSERT_TRUE(e2e::waitUntil([&] { return recorder.seen().size() == 4; }, std::chrono::seconds(20)));
    EXPECT_EQ(workers.stop(), 0u);
  }
  EXPECT_EQ(recorder.seen(),
            (std::vector<std::string>{"started #1", "finished #1: ok", "started #2", "finished #2: ok"}));
  EXPECT_GT(recorder.elapsedSum, Duration::zero());
  auto lines = log.taken();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[job acme/api#1] starting (event=issues reason=mention)\n");
  EXPECT_EQ(lines[1].rfind("[job acme/api#1] done in ", 0), 0u) << lines[1];
}

TEST(Workers, stopTerminatesTheRunningAgentsGroupAndLeavesTheRestWaiting) {
  TempDir root, ctl;
  Lines log;
  JobQueue queue;
  Recorder recorder;
  const std::string pidFile = ctl.path + "/sleep.pid";
  Workers workers(config(root.path), queue, {&recorder},
                  scripted("sleep 30 & echo $! > " + pidFile + "; wait"));
  for (int n : {1, 2, 3}) ASSERT_TRUE(queue.Enqueue(job(n)));
  ASSERT_TRUE(e2e::waitUntil([&] { return readFile(pidFile).find('\n') != std::string::npos; },
                             std::chrono::seconds(20)));
  const int sleeper = std::atoi(readFile(pidFile).c_str());

  EXPECT_EQ(workers.stop(), 2u);
  EXPECT_EQ(recorder.seen(),
            (std::vector<std::string>{"started #1", "finished #1: claude: signal: terminated"}));
  EXPECT_TRUE(e2e::waitUntil([&] { return !e2e::processAlive(sleeper); }, std::chrono::seconds(10)))
      << "the agent's child outlived the stop";
  auto lines = log.taken();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("[workspace] preserved at " + root.path + "/vorna-", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("[job acme/api#1] FAILED after ", 0), 0u) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(": claude: signal: terminated\n")) << lines[2];
  // Stopped for good: later calls only count.
  EXPECT_EQ(workers.stop(), 2u);
  EXPECT_EQ(queue.waiting(), 2u);
}

TEST(Workers, stopKillsAnAgentThatIgnoresSigterm) {
  TempDir root, ctl;
  Lines log;
  JobQueue queue;
  Recorder recorder;
  const std::string pidFile = ctl.path + "/sleep.pid";
  Workers workers(config(root.path), queue, {&recorder},
                  scripted("trap '' TERM; sleep 30 & echo $! > " + pidFile + "; wait"));
  ASSERT_TRUE(queue.Enqueue(job(1)));
  ASSERT_TRUE(e2e::waitUntil([&] { return readFile(pidFile).find('\n') != std::string::npos; },
                             std::chrono::seconds(20)));
  const int sleeper = std::atoi(readFile(pidFile).c_str());

  EXPECT_EQ(workers.stop(std::chrono::milliseconds(200)), 0u);
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"started #1", "finished #1: claude: signal: killed"}));
  EXPECT_TRUE(e2e::waitUntil([&] { return !e2e::processAlive(sleeper); }, std::chrono::seconds(10)));
}
