// The journal as the workers keep it: real workers, a real SQLite file and an
// agent that is a real shell script (git is not run; the clone makes the
// directory), so that the stop reaches it as it reaches claude.
#include "journal/journal_observer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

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
  std::string stateDir;
  std::unique_ptr<Journal> journal;
  JobQueue queue;
  std::optional<JournalObserver> observer;
  std::optional<Workers> workers;

  // The journal in `dir` when one is given (else in state), the workers
  // started unless told not to.
  explicit Fixture(int workerCount, const std::string& dir = "", bool start = true)
      : stateDir(dir.empty() ? state.path : dir) {
    auto opened = Journal::open(stateDir);
    if (!opened.ok()) throw std::runtime_error(opened.error().message);
    journal = std::move(opened).value();
    observer.emplace(*journal);
    if (start) startWorkers(workerCount);
  }

  void startWorkers(int workerCount) {
    Config cfg;
    cfg.WorkspaceRoot = root.path;
    cfg.JobTimeout = 1min;
    cfg.WorkerCount = workerCount;
    const std::string dir = gates.path;
    workers.emplace(
        cfg, queue, std::vector<JobObserver*>{},
        [dir](const Job& job, std::string prefix, ChildSet& children) -> std::unique_ptr<JobRunner> {
          const std::string gate = dir + "/" + std::to_string(job.Trigger.Number);
          // Each start of the agent leaves a line: how often it ran.
          return std::make_unique<ScriptedAgent>(std::move(prefix), children,
                                                 "echo ran >> " + gate + ".runs; " + gatedScript(gate));
        },
        &*observer);
  }

  int runs(int number) {
    const std::string path = gates.path + "/" + std::to_string(number) + ".runs";
    if (!fs::exists(path)) return 0;
    return static_cast<int>(occurrences(readFile(path), "\n"));
  }

  // Accepts and queues a job for item #number as the endpoint does; its id.
  std::int64_t summon(int number) { return queueAccepted(number, accept(number)); }

  std::int64_t accept(int number) {
    JournalJob record;
    record.EventType = "issues";
    record.Body = "summons " + std::to_string(number);
    record.Repo = "acme/api";
    record.Number = number;
    record.Body += " at " + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    auto a = journal->accept(record, bodyDigest(record.Body), std::chrono::system_clock::now());
    if (!a.ok() || a->Outcome != AcceptOutcome::Accepted) throw std::runtime_error("not accepted");
    return a->ID;
  }

  std::int64_t queueAccepted(int number, std::int64_t id) {
    Job job;
    job.EventType = "issues";
    job.Event.Repository.FullName = "acme/api";
    job.Event.Repository.SSHURL = "ssh://git.example.test/acme/api.git";
    job.Trigger.Reason = "mention";
    job.Trigger.Number = number;
    job.JournalID = id;
    if (!queue.enqueue(job)) throw std::runtime_error("not queued");
    return id;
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
  EXPECT_EQ(f.workers->stop(), 1u);
  auto interrupted = f.entry(ids[2]);
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->State, JobState::Interrupted);
  EXPECT_TRUE(interrupted->Elapsed);
  EXPECT_EQ(f.workers->interrupted(), 1u);
  ASSERT_EQ(f.listing().Waiting.size(), 1u);
  EXPECT_EQ(f.listing().Waiting[0].ID, second);
}

TEST(JournalObserver, AJobWhoseRowIsNotWaitingDoesNotRun) {
  LogCapture log;
  Fixture f(1);
  // A row that is not waiting (another process took it, or it was never
  // there) cannot be marked running: the job does not run, and no try later
  // can change that.
  f.queueAccepted(9, 99);
  const std::string file = f.stateDir + "/journal.sqlite3";
  ASSERT_TRUE(e2e::waitUntil([&] { return log.has("mark job 99 running"); }, 20s));
  f.workers->stop();
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"warning: journal " + file + ": mark job 99 running: not waiting\n"}));
  EXPECT_EQ(f.runs(9), 0);
  // A job without a number in the journal is not recorded at all.
  Job stray;
  EXPECT_TRUE(f.observer->started(stray).ok());
  EXPECT_TRUE(f.observer->finished(stray, makeOutcome(JobEnd::Failed, "x", 1s)).ok());
}

TEST(JournalObserver, AJobRunsOnlyOnceItsStartIsOnDiskAndItsEndIsWrittenWhenTheDiskIsBack) {
  const auto impossible = onTmpfs("4m", [](const std::string& dir, const Remount&) {
    LogCapture log;
    Fixture f(1, dir, false);
    // Full, then room again: what a full disk does to the journal's writes.
    const std::string filler = dir + "/filler";
    const auto diskFull = [&](bool full) {
      if (full) return fillFileSystem(filler);
      return ::unlink(filler.c_str()) == 0;
    };
    const std::int64_t id = f.accept(1);
    const std::string file = dir + "/journal.sqlite3";
    // The disk cannot be written: the job waits, and its agent does not start.
    ASSERT_TRUE(diskFull(true));
    f.startWorkers(1);
    f.queueAccepted(1, id);
    ASSERT_TRUE(e2e::waitUntil([&] { return log.has("mark job " + std::to_string(id) + " running"); }, 20s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(f.runs(1), 0);
    EXPECT_FALSE(log.has("starting"));
    // Writable again: the start is written on a later try, then the job runs.
    ASSERT_TRUE(diskFull(false));
    ASSERT_TRUE(e2e::waitUntil([&] { return f.runs(1) == 1; }, 20s));
    EXPECT_TRUE(log.has("[job acme/api#1] its start written after "));
    EXPECT_EQ(f.entry(id)->State, JobState::Running);
    // Its end while the disk cannot be written: tried again until it is.
    ASSERT_TRUE(diskFull(true));
    f.release(1, 0);
    ASSERT_TRUE(e2e::waitUntil([&] { return log.has("mark job " + std::to_string(id) + " done"); }, 20s));
    ASSERT_TRUE(diskFull(false));
    ASSERT_TRUE(e2e::waitUntil([&] { return log.has("[job acme/api#1] its end written after "); }, 20s));
    EXPECT_EQ(f.entry(id)->State, JobState::Done);
    EXPECT_EQ(f.runs(1), 1);
    // Each failed write is one warning, however often it was tried.
    const auto warnings = [&](const std::string& mark) {
      const std::string start = "warning: journal " + file + ": mark job " + std::to_string(id) + " " + mark;
      std::vector<std::string> seen = log.messages();
      return std::count_if(seen.begin(), seen.end(),
                           [&](const std::string& m) { return m.rfind(start, 0) == 0; });
    };
    EXPECT_EQ(warnings("running: "), 1) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(warnings("done: "), 1);

    // A stop while the start cannot be written: the job stays waiting for the
    // next start, and never ran.
    const std::int64_t later = f.accept(2);
    ASSERT_TRUE(diskFull(true));
    f.queueAccepted(2, later);
    ASSERT_TRUE(
        e2e::waitUntil([&] { return log.has("mark job " + std::to_string(later) + " running"); }, 20s));
    f.workers->stop();
    ASSERT_TRUE(diskFull(false));
    EXPECT_EQ(f.entry(later)->State, JobState::Waiting);
    EXPECT_EQ(f.runs(2), 0);
    EXPECT_EQ(f.workers->interrupted(), 0u);
  });
  if (impossible) GTEST_SKIP() << "needs a tmpfs in a private mount namespace: " << *impossible;
}
