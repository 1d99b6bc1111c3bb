// The worker loop with the real queue and runJob: the observers, and the stop
// (SIGTERM to running agents' groups, SIGKILL after the grace, jobs left
// waiting). The clone is faked; the agent is a real shell script.
#include "jobs/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/log.h"
#include "child_process.h"
#include "scripted_agent.h"
#include "support.h"

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::readFile;
using testing_support::ScriptedAgent;
using testing_support::TempDir;

namespace {

RunnerFactory scripted(const std::string& script) {
  return [script](const Job&, std::string linePrefix, ChildSet& children) -> std::unique_ptr<JobRunner> {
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
  void jobFinished(const Job& job, const JobOutcome& outcome) override {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back("finished #" + std::to_string(job.Trigger.Number) + ": " +
                     (outcome.done() ? "ok" : std::string(endName(outcome.end)) + ": " + outcome.failure));
    elapsedSum += outcome.elapsed;
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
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
  LogCapture log;
  JobQueue queue;
  Recorder recorder;
  {
    Workers workers(config(root.path), queue, {&recorder}, scripted("exit 0"));
    ASSERT_TRUE(queue.enqueue(job(1)));
    ASSERT_TRUE(queue.enqueue(job(2)));
    ASSERT_TRUE(e2e::waitUntil([&] { return recorder.seen().size() == 4; }, std::chrono::seconds(20)));
    EXPECT_EQ(workers.stop(), 0u);
  }
  EXPECT_EQ(recorder.seen(),
            (std::vector<std::string>{"started #1", "finished #1: ok", "started #2", "finished #2: ok"}));
  EXPECT_GT(recorder.elapsedSum, Duration::zero());
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[job acme/api#1] starting (event=issues reason=mention)\n");
  EXPECT_EQ(lines[1].rfind("[job acme/api#1] done in ", 0), 0u) << lines[1];
}

TEST(Workers, stopEndsTheRunningAgentsGroupAndLeavesTheRestWaiting) {
  struct Case {
    std::string name;
    std::string trap;  // put before the agent's script
    int jobs;
    Duration grace;
    std::string outcome;
  };
  const Case cases[] = {
      {"SIGTERM ends it", "", 3, Workers::kStopGrace, "interrupted: claude: signal: terminated"},
      {"SIGKILL after the grace", "trap '' TERM; ", 1, std::chrono::milliseconds(200),
       "interrupted: claude: signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, ctl;
    LogCapture log;
    JobQueue queue;
    Recorder recorder;
    const std::string pidFile = ctl.path + "/sleep.pid";
    Workers workers(config(root.path), queue, {&recorder},
                    scripted(c.trap + "sleep 30 & echo $! > " + pidFile + "; wait"));
    for (int n = 1; n <= c.jobs; n++) ASSERT_TRUE(queue.enqueue(job(n)));
    ASSERT_TRUE(e2e::waitUntil([&] { return readFile(pidFile).find('\n') != std::string::npos; },
                               std::chrono::seconds(20)));
    const int sleeper = std::atoi(readFile(pidFile).c_str());

    const std::size_t left = static_cast<std::size_t>(c.jobs - 1);
    EXPECT_EQ(workers.stop(c.grace), left);
    EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"started #1", "finished #1: " + c.outcome}));
    EXPECT_TRUE(e2e::waitUntil([&] { return !e2e::processAlive(sleeper); }, std::chrono::seconds(10)))
        << "the agent's child outlived the stop";
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].rfind("[workspace] preserved at " + root.path + "/vorna-", 0), 0u) << lines[1];
    // Logged once, as what it was: the stop's doing, not the job's failure.
    EXPECT_EQ(lines[2].rfind("[job acme/api#1] interrupted after ", 0), 0u) << lines[2];
    EXPECT_TRUE(lines[2].ends_with(c.outcome.substr(std::string("interrupted").size()) + "\n")) << lines[2];
    EXPECT_EQ(workers.interrupted(), 1u);
    // Stopped for good: later calls only count.
    EXPECT_EQ(workers.stop(), left);
    EXPECT_EQ(queue.waiting(), left);
  }
}

TEST(Workers, onlyFailuresOnceTheStopBeganAreInterruptions) {
  TempDir root, ctl;
  LogCapture log;
  JobQueue queue;
  Recorder recorder;
  Config cfg = config(root.path);
  cfg.WorkerCount = 3;
  // #1 fails by itself; #2 outlives the stop's SIGTERM and succeeds; #3 is ended by it.
  const std::string dir = ctl.path;
  Workers workers(cfg, queue, {&recorder},
                  [dir](const Job& j, std::string prefix, ChildSet& children) -> std::unique_ptr<JobRunner> {
                    const std::string n = std::to_string(j.Trigger.Number);
                    const std::string ready = "touch " + dir + "/" + n + "; ";
                    const std::string script =
                        n == "1"   ? "exit 3"
                        : n == "2" ? "trap 'exit 0' TERM; " + ready + "while :; do sleep 0.05; done"
                                   : ready + "exec sleep 30";
                    return std::make_unique<ScriptedAgent>(std::move(prefix), children, script);
                  });
  for (int n = 1; n <= 3; n++) ASSERT_TRUE(queue.enqueue(job(n, "acme/r" + std::to_string(n))));
  ASSERT_TRUE(e2e::waitUntil(
      [&] {
        return recorder.seen().size() == 4 && fs::exists(ctl.path + "/2") && fs::exists(ctl.path + "/3");
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(workers.stop(), 0u);
  std::vector<std::string> ends;
  for (const std::string& e : recorder.seen())
    if (e.starts_with("finished")) ends.push_back(e);
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::string>{"finished #1: failed: claude: exit status 3", "finished #2: ok",
                                            "finished #3: interrupted: claude: signal: terminated"}));
  EXPECT_EQ(workers.interrupted(), 1u);
  EXPECT_TRUE(log.has("[job acme/r1#1] FAILED after "));
  EXPECT_TRUE(log.has("[job acme/r2#2] done in "));
  EXPECT_TRUE(log.has("[job acme/r3#3] interrupted after "));
  EXPECT_FALSE(log.has("[job acme/r3#3] FAILED"));
}

namespace {

// Agent runs that last until the test lets them end, named by the job's body.
class Gates {
 public:
  void open(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    opened_.insert(id);
    changed_.notify_all();
  }
  // False when the test never opened it (bounded, so that a fault cannot hang the test).
  bool pass(const std::string& id) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return opened_.contains(id); });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> opened_;
};

class GatedRunner : public JobRunner {
 public:
  GatedRunner(std::string id, Gates& gates) : id_(std::move(id)), gates_(gates) {}
  void log(std::string_view) override {}
  Status shell(const std::string&, const std::string&, const std::vector<std::string>&,
               const CommandScope&) override {
    return okStatus();
  }
  ProcessOutcome run(const SpawnOptions&, Deadline) override {
    ProcessOutcome o;
    o.exited = true;
    o.exitCode = gates_.pass(id_) ? 0 : 1;
    return o;
  }

 private:
  std::string id_;
  Gates& gates_;
};

// "start 2" and "end 2" for job 2, in the order they happened.
struct Timeline : JobObserver {
  std::mutex mu;
  std::vector<std::string> events;
  void jobStarted(const Job& job) override { add("start " + job.Trigger.Body); }
  void jobFinished(const Job& job, const JobOutcome&) override { add("end " + job.Trigger.Body); }
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  size_t index(const std::string& e) {
    auto all = seen();
    return static_cast<size_t>(std::find(all.begin(), all.end(), e) - all.begin());
  }
};

}  // namespace

TEST(Workers, schedulingRule) {
  struct Phase {
    std::vector<int> end;    // the jobs let end now
    std::vector<int> start;  // the jobs that start then, and no other
  };
  struct Case {
    std::string name;
    int workers;
    std::vector<std::string> arrivals;  // each job's item, "REPO#N", in queue order
    std::vector<Phase> phases;          // the first one ends nothing: what starts at once
  };
  const Case cases[] = {
      {"one worker: first in, first out",
       1,
       {"acme/api#1", "acme/api#1", "acme/api#2"},
       {{{}, {0}}, {{0}, {1}}, {{1}, {2}}, {{2}, {}}}},
      {"two workers: the second job of an item waits, the next item goes first",
       2,
       {"acme/api#1", "acme/api#1", "acme/api#2"},
       {{{}, {0, 2}}, {{2}, {}}, {{0}, {1}}, {{1}, {}}}},
      {"letter case makes no other item",
       2,
       {"Acme/API#1", "acme/api#1", "acme/web#1"},
       {{{}, {0, 2}}, {{0}, {1}}, {{1, 2}, {}}}},
      {"same number in another repository, another number in the same one",
       3,
       {"acme/api#1", "acme/web#1", "acme/api#2"},
       {{{}, {0, 1, 2}}, {{0, 1, 2}, {}}}},
      {"jobs of one item keep their order while others pass",
       2,
       {"acme/api#1", "acme/api#1", "acme/api#1", "acme/api#2", "acme/api#3"},
       {{{}, {0, 3}}, {{3}, {4}}, {{0}, {1}}, {{4}, {}}, {{1}, {2}}, {{2}, {}}}},
      {"more workers than free items",
       3,
       {"acme/api#1", "acme/api#2", "acme/api#1", "acme/api#2"},
       {{{}, {0, 1}}, {{1}, {3}}, {{0}, {2}}, {{2, 3}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    LogCapture log;
    JobQueue queue;
    std::vector<Job> jobs;
    for (const std::string& a : c.arrivals) {
      jobs.push_back(job(std::stoll(a.substr(a.find('#') + 1)), a.substr(0, a.find('#'))));
      jobs.back().Trigger.Body = std::to_string(jobs.size() - 1);
    }
    // All queued before any worker takes one, so that what starts at once is known.
    for (const Job& j : jobs) ASSERT_TRUE(queue.enqueue(j));
    Gates gates;
    Timeline timeline;
    Config cfg = config(root.path);
    cfg.WorkerCount = c.workers;
    Workers workers(cfg, queue, {&timeline},
                    [&gates](const Job& job, std::string, ChildSet&) -> std::unique_ptr<JobRunner> {
                      return std::make_unique<GatedRunner>(job.Trigger.Body, gates);
                    });
    size_t started = 0;
    for (const Phase& phase : c.phases) {
      for (int j : phase.end) gates.open(std::to_string(j));
      for (int j : phase.end)
        ASSERT_TRUE(e2e::waitUntil(
            [&] { return timeline.index("end " + std::to_string(j)) < timeline.seen().size(); },
            std::chrono::seconds(20)))
            << j;
      const size_t want = started + phase.start.size();
      auto startsSoFar = [&] {
        size_t n = 0;
        for (const auto& e : timeline.seen()) n += e.rfind("start ", 0) == 0;
        return n;
      };
      ASSERT_TRUE(e2e::waitUntil([&] { return startsSoFar() >= want; }, std::chrono::seconds(20)));
      std::set<std::string> now;
      size_t n = 0;
      for (const auto& e : timeline.seen())
        if (e.rfind("start ", 0) == 0 && n++ >= started) now.insert(e.substr(6));
      std::set<std::string> expected;
      for (int j : phase.start) expected.insert(std::to_string(j));
      EXPECT_EQ(now, expected) << "after the end of " << testing::PrintToString(phase.end);
      started = want;
    }
    EXPECT_EQ(workers.stop(), 0u);
    // Whatever the timing, two jobs of one item never overlapped, and ran in queue order.
    auto events = timeline.seen();
    ASSERT_EQ(events.size(), 2 * c.arrivals.size()) << testing::PrintToString(events);
    for (size_t i = 0; i < jobs.size(); i++)
      for (size_t k = i + 1; k < jobs.size(); k++)
        if (jobItem(jobs[i]) == jobItem(jobs[k])) {
          EXPECT_LT(timeline.index("end " + std::to_string(i)), timeline.index("start " + std::to_string(k)))
              << i << " and " << k << ": " << testing::PrintToString(events);
        }
  }
}

TEST(Workers, linesOfAJobCarryItsTagOnlyWhenSeveralRun) {
  for (int count : {1, 2}) {
    SCOPED_TRACE(count);
    TempDir root;
    LogCapture log;
    JobQueue queue;
    Job j = job(5);
    j.Trigger.IsPR = true;
    j.Trigger.BranchHint = "-x";
    ASSERT_TRUE(queue.enqueue(j));
    Recorder recorder;
    Config cfg = config(root.path);
    cfg.WorkerCount = count;
    Workers workers(cfg, queue, {&recorder}, scripted("exit 1"));
    ASSERT_TRUE(e2e::waitUntil([&] { return recorder.seen().size() == 2; }, std::chrono::seconds(20)));
    workers.stop();
    const std::string tag = count == 1 ? "" : "[job acme/api#5] ";
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "[job acme/api#5] starting (event=issues reason=mention)\n");
    EXPECT_EQ(lines[1], tag + "[job] warn: fetch -x: branch name begins with a hyphen; not passed to git\n");
    EXPECT_EQ(lines[2].rfind(tag + "[workspace] preserved at " + root.path + "/vorna-", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("[job acme/api#5] FAILED after ", 0), 0u) << lines[3];
  }
}

TEST(Workers, aliveUntilStopped) {
  TempDir root;
  LogCapture log;
  JobQueue queue;
  Config cfg = config(root.path);
  cfg.WorkerCount = 3;
  Workers workers(cfg, queue, {}, scripted("exit 0"));
  EXPECT_TRUE(workers.alive());
  workers.stop();
  EXPECT_FALSE(workers.alive());
}

namespace {

// The agent's lines, read from its stream, carry the job's tag like every job
// line; observers hear its progress and get its report with the outcome.
TEST(Workers, theAgentsLinesCarryTheTagAndItsReportReachesObservers) {
  struct ReportRecorder : JobObserver {
    std::mutex mu;
    std::vector<std::int64_t> progressTurns;
    std::optional<AgentReport> finished;
    bool ended = false;
    void jobProgress(const Job&, const AgentReport& r) override {
      std::lock_guard<std::mutex> lock(mu);
      progressTurns.push_back(r.turns);
    }
    void jobFinished(const Job&, const JobOutcome& o) override {
      std::lock_guard<std::mutex> lock(mu);
      finished = o.report;
      ended = true;
    }
  };
  TempDir root;
  const std::string stream = root.path + "/stream.jsonl";
  testing_support::writeFile(
      stream,
      R"({"type":"system","subtype":"init","session_id":"s-9","model":"m"})"
      "\n"
      R"({"type":"assistant","message":{"id":"a","content":[{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})"
      "\n"
      // Tokens that could cost the $0.50 it reports.
      R"({"type":"result","subtype":"success","num_turns":1,"total_cost_usd":0.5,"usage":{"input_tokens":3000,"output_tokens":4000},"result":"ok"})"
      "\n");
  LogCapture log;
  JobQueue queue;
  ASSERT_TRUE(queue.enqueue(job(6)));
  ReportRecorder recorder;
  Config cfg = config(root.path);
  cfg.WorkerCount = 2;
  cfg.AgentReportOn = true;
  Workers workers(cfg, queue, {&recorder}, scripted("cat '" + stream + "'; echo to-stderr >&2"));
  ASSERT_TRUE(e2e::waitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(recorder.mu);
        return recorder.ended;
      },
      std::chrono::seconds(20)));
  workers.stop();
  const std::vector<std::string> lines = log.take();
  for (const char* want :
       {"[job acme/api#6] [agent] session s-9, model m\n", "[job acme/api#6] [agent] Bash: ls\n",
        "[job acme/api#6] [agent] 1 turns, $0.5000, 3000 tokens in, 4000 out (cache read 0, written 0)\n"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want << testing::PrintToString(lines);
  std::lock_guard<std::mutex> lock(recorder.mu);
  EXPECT_EQ(recorder.progressTurns, (std::vector<std::int64_t>{1, 1}));
  ASSERT_TRUE(recorder.finished.has_value());
  EXPECT_DOUBLE_EQ(recorder.finished->costUsd, 0.5);
  EXPECT_EQ(recorder.finished->finalMessage, "ok");
}

}  // namespace
