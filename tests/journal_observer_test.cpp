// The journal as the workers keep it: real workers, a real SQLite file and an
// agent that is a real shell script (git is not run; the clone makes the
// directory), so that the stop reaches it as it reaches claude.
#include "journal_observer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.h"
#include "scripted_agent.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The agent of job #N waits until the file N in the gates directory holds
// something, then exits with the status written in it.
std::string gatedScript(const std::string& gate) {
  return "while [ ! -s " + gate + " ]; do sleep 0.02; done; exit $(cat " + gate + ")";
}

struct Fixture {
  TempDir state, root, gates;
  std::unique_ptr<Journal> journal;
  JobQueue queue;
  Interruptions stop;
  std::optional<JournalObserver> observer;
  std::optional<Workers> workers;

  explicit Fixture(int workerCount) {
    auto opened = Journal::open(state.path);
    if (!opened.ok()) throw std::runtime_error(opened.error().message);
    journal = std::move(opened).value();
    observer.emplace(*journal, stop);
    Config cfg;
    cfg.WorkspaceRoot = root.path;
    cfg.JobTimeout = 1min;
    cfg.WorkerCount = workerCount;
    const std::string dir = gates.path;
    workers.emplace(
        cfg, queue, std::vector<JobObserver*>{&stop, &*observer},
        [dir](const Job& job, std::string prefix, ChildSet& children) -> std::unique_ptr<JobRunner> {
          return std::make_unique<ScriptedAgent>(std::move(prefix), children,
                                                 gatedScript(dir + "/" + std::to_string(job.Trigger.Number)));
        });
  }

  // Accepts and queues a job for item #number as the endpoint does; its id.
  std::int64_t summon(int number) {
    JournalJob record;
    record.EventType = "issues";
    record.Body = "summons " + std::to_string(number);
    record.Repo = "acme/api";
    record.Number = number;
    record.Body += " at " + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    auto a = journal->accept(record, bodyDigest(record.Body), std::chrono::system_clock::now());
    if (!a.ok() || a->Outcome != AcceptOutcome::Accepted) throw std::runtime_error("not accepted");
    Job job;
    job.EventType = "issues";
    job.Event.Repository.FullName = "acme/api";
    job.Event.Repository.SSHURL = "ssh://git.example.test/acme/api.git";
    job.Trigger.Reason = "mention";
    job.Trigger.Number = number;
    job.JournalID = a->ID;
    if (!queue.Enqueue(job)) throw std::runtime_error("not queued");
    return a->ID;
  }

  void release(int number, int status) {
    writeFile(gates.path + "/" + std::to_string(number), std::to_string(status));
  }

  JournalListing listing() {
    auto l = journal->list();
    if (!l.ok()) throw std::runtime_error(l.error().message);
    return std::move(l).value();
  }

  std::optional<JournalEntry> entry(std::int64_t id) {
    JournalListing l = listing();
    for (const auto* list : {&l.Waiting, &l.Running, &l.Finished})
      for (const JournalEntry& e : *list)
        if (e.ID == id) return e;
    return std::nullopt;
  }
};

}  // namespace

TEST(JournalObserver, RecordsEveryRunningJobAndHowEachEnded) {
  LogCapture log(LogCapture::Mode::Drop);
  Fixture f(3);
  std::vector<std::int64_t> ids;
  for (int n : {1, 2, 3}) ids.push_back(f.summon(n));
  // Three workers: all three are recorded running at once.
  ASSERT_TRUE(e2e::waitUntil([&] { return f.listing().Running.size() == 3; }, 20s));
  EXPECT_TRUE(f.listing().Waiting.empty());
  f.release(1, 0);
  f.release(2, 3);
  ASSERT_TRUE(e2e::waitUntil([&] { return f.listing().Finished.size() == 2; }, 20s));
  auto done = f.entry(ids[0]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->State, JobState::Done);
  EXPECT_TRUE(done->StartedAt && done->FinishedAt && done->Elapsed);
  EXPECT_GT(*done->Elapsed, Duration::zero());
  auto failed = f.entry(ids[1]);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->State, JobState::Failed);
  EXPECT_EQ(failed->Failure, "claude: exit status 3");
  EXPECT_TRUE(failed->Elapsed);

  // The stop ends #3's agent: interrupted, with how long it ran; a second job
  // for #3, which waits for its item, stays waiting.
  const std::int64_t second = f.summon(3);
  f.stop.begin();
  EXPECT_EQ(f.workers->stop(), 1u);
  auto interrupted = f.entry(ids[2]);
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->State, JobState::Interrupted);
  EXPECT_TRUE(interrupted->Elapsed);
  EXPECT_EQ(f.stop.count(), 1u);
  ASSERT_EQ(f.listing().Waiting.size(), 1u);
  EXPECT_EQ(f.listing().Waiting[0].ID, second);
}

TEST(JournalObserver, AFailedWriteIsAWarningAndTheJobRunsOn) {
  LogCapture log;
  Fixture f(1);
  Job stray;
  stray.EventType = "issues";
  stray.Event.Repository.FullName = "acme/api";
  stray.Trigger.Number = 9;
  stray.JournalID = 99;  // no such job in the journal
  JournalObserver& o = *f.observer;
  o.jobStarted(stray);
  o.jobFinished(stray, okStatus(), 1s);
  const std::string file = f.state.path + "/journal.sqlite3";
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"warning: journal " + file + ": mark job 99 running: not waiting\n",
                                      "warning: journal " + file + ": mark job 99 done: not running\n"}));
  // A job without a number in the journal is not recorded at all.
  stray.JournalID = 0;
  o.jobStarted(stray);
  o.jobFinished(stray, makeError("x"), 1s);
  EXPECT_TRUE(log.take().empty());
}
