#include "journal/journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "journal_file.h"
#include "support.h"

using testing_support::fillFileSystem;
using testing_support::onTmpfs;
using testing_support::readFile;
using testing_support::Remount;
using testing_support::TempDir;
using testing_support::writeFile;
using namespace std::chrono_literals;

namespace {

const WallTime t0 = WallTime(std::chrono::milliseconds(1'700'000'000'000));

JournalJob job(int n) {
  JournalJob j;
  j.EventType = "issue_comment";
  j.Body = "{\"n\": " + std::to_string(n) + ", \"text\": \"@vorna please\"}";
  j.Signature = bodyDigest("signed " + std::to_string(n));
  j.Repo = "alice/repo";
  j.Number = n;
  j.Reason = "mention";
  j.Summoner = "alice";
  j.Title = "Item " + std::to_string(n);
  j.Branch = n % 2 ? "" : "feature-" + std::to_string(n);
  j.HTMLURL = "https://gitea.example/alice/repo/issues/" + std::to_string(n);
  return j;
}

std::unique_ptr<Journal> openJournal(const std::string& dir) {
  auto j = Journal::open(dir);
  EXPECT_TRUE(j.ok()) << j.error().message;
  return j.ok() ? std::move(j).value() : nullptr;
}

// Accepts job(n) at `at`; its id, or 0 when it was not accepted.
std::int64_t acceptJob(Journal& journal, int n, WallTime at) {
  const JournalJob j = job(n);
  auto a = journal.accept(j, bodyDigest(j.Body), at);
  EXPECT_TRUE(a.ok()) << a.error().message;
  if (!a.ok()) return 0;
  EXPECT_EQ(a->Outcome, AcceptOutcome::Accepted) << "job " << n;
  return a->Outcome == AcceptOutcome::Accepted ? a->ID : 0;
}

void expectOk(const Status& st) {
  EXPECT_TRUE(st.ok()) << st.error().message;
}

std::vector<std::int64_t> ids(const std::vector<JournalEntry>& entries) {
  std::vector<std::int64_t> out;
  for (const auto& e : entries) out.push_back(e.ID);
  return out;
}

std::vector<std::int64_t> numbers(const std::vector<JournalEntry>& entries) {
  std::vector<std::int64_t> out;
  for (const auto& e : entries) out.push_back(e.Job.Number);
  return out;
}

}  // namespace

TEST(Journal, DigestIsSha256Hex) {
  EXPECT_EQ(bodyDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Journal, WaitingJobsComeBackInOrderAcrossReopenAndRunningOnesAreInterrupted) {
  TempDir tmp;
  {
    auto journal = openJournal(tmp.path);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->path(), tmp.path + "/journal.sqlite3");
    for (int n = 1; n <= 4; n++) acceptJob(*journal, n, t0 + n * 1s);
    expectOk(journal->markRunning(1, t0 + 10s));
    expectOk(journal->markDone(1, t0 + 20s, 10s));
    expectOk(journal->markRunning(2, t0 + 20s));
  }  // closed with job 2 running: as after a crash, as far as the journal knows

  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  auto rec = journal->recover(t0 + 1h);
  ASSERT_TRUE(rec.ok()) << rec.error().message;
  ASSERT_EQ(numbers(rec->Waiting), (std::vector<std::int64_t>{3, 4}));
  for (const JournalEntry& e : rec->Waiting) {
    const JournalJob want = job(static_cast<int>(e.Job.Number));
    EXPECT_EQ(e.State, JobState::Waiting);
    EXPECT_EQ(e.AcceptedAt, t0 + e.Job.Number * 1s);
    EXPECT_EQ(e.Job.EventType, want.EventType);
    EXPECT_EQ(e.Job.Body, want.Body);  // what the job is rebuilt from
    EXPECT_EQ(e.Job.Signature, want.Signature);
    EXPECT_EQ(e.Job.Repo, want.Repo);
    EXPECT_EQ(e.Job.Reason, want.Reason);
    EXPECT_EQ(e.Job.Summoner, want.Summoner);
    EXPECT_EQ(e.Job.Title, want.Title);
    EXPECT_EQ(e.Job.Branch, want.Branch);
    EXPECT_EQ(e.Job.HTMLURL, want.HTMLURL);
  }
  ASSERT_EQ(numbers(rec->Interrupted), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(rec->Interrupted[0].State, JobState::Interrupted);
  EXPECT_EQ(rec->Interrupted[0].StartedAt, t0 + 20s);
  EXPECT_EQ(rec->Interrupted[0].Job.HTMLURL, job(2).HTMLURL);

  // The interruption is recorded: a second start finds nothing running, the
  // same jobs waiting.
  journal.reset();
  journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  rec = journal->recover(t0 + 2h);
  ASSERT_TRUE(rec.ok()) << rec.error().message;
  EXPECT_EQ(numbers(rec->Waiting), (std::vector<std::int64_t>{3, 4}));
  EXPECT_TRUE(rec->Interrupted.empty());
  auto listing = journal->list();
  ASSERT_TRUE(listing.ok()) << listing.error().message;
  ASSERT_EQ(numbers(listing->Finished), (std::vector<std::int64_t>{2, 1}));  // newest end first
  EXPECT_EQ(listing->Finished[0].State, JobState::Interrupted);
  EXPECT_EQ(listing->Finished[0].FinishedAt, t0 + 1h);
  EXPECT_FALSE(listing->Finished[0].Elapsed);
}

TEST(Journal, HoldsAtMost128WaitingJobsEvenWhenManyThreadsAccept) {
  TempDir tmp;
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  constexpr int kThreads = 16, kEach = 10;  // 160 summons for 128 places
  std::atomic<int> accepted{0}, full{0}, failed{0};
  std::vector<std::int64_t> got[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          const JournalJob j = job(t * kEach + i);
          auto a = journal->accept(j, bodyDigest(j.Body), t0);
          if (!a.ok())
            failed++;
          else if (a->Outcome == AcceptOutcome::Full)
            full++;
          else if (a->Outcome == AcceptOutcome::Accepted) {
            accepted++;
            got[t].push_back(a->ID);
          }
        }
      });
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(accepted, 128);
  EXPECT_EQ(full, kThreads * kEach - 128);
  std::set<std::int64_t> unique;
  for (const auto& g : got) unique.insert(g.begin(), g.end());
  EXPECT_EQ(unique.size(), 128u);
  auto waiting = journal->waiting();
  ASSERT_TRUE(waiting.ok()) << waiting.error().message;
  EXPECT_EQ(waiting.value(), 128u);

  // A running job leaves a place; it is not counted.
  auto oneMore = journal->accept(job(1000), bodyDigest(job(1000).Body), t0);
  ASSERT_TRUE(oneMore.ok());
  EXPECT_EQ(oneMore->Outcome, AcceptOutcome::Full);
  expectOk(journal->markRunning(*unique.begin(), t0 + 1s));
  EXPECT_NE(acceptJob(*journal, 1000, t0 + 2s), 0);
  EXPECT_EQ(journal->waiting().value(), 128u);
}

TEST(Journal, RecordsEachJobsLife) {
  TempDir tmp;
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  for (int n = 1; n <= 4; n++) acceptJob(*journal, n, t0);
  expectOk(journal->markRunning(1, t0 + 1s));
  expectOk(journal->markDone(1, t0 + 61s, 60s + 250ms));
  expectOk(journal->markRunning(2, t0 + 62s));
  expectOk(journal->markFailed(2, t0 + 70s, 8s, "clone: exit status 128"));
  expectOk(journal->markRunning(3, t0 + 71s));
  expectOk(journal->markInterrupted(3, t0 + 75s, 4s));
  expectOk(journal->markRunning(4, t0 + 76s));

  auto listing = journal->list();
  ASSERT_TRUE(listing.ok()) << listing.error().message;
  EXPECT_TRUE(listing->Waiting.empty());
  ASSERT_EQ(ids(listing->Running), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(listing->Running[0].StartedAt, t0 + 76s);
  EXPECT_FALSE(listing->Running[0].FinishedAt);
  ASSERT_EQ(ids(listing->Finished), (std::vector<std::int64_t>{3, 2, 1}));

  struct Want {
    JobState state;
    WallTime started, finished;
    Duration elapsed;
    std::string failure;
  };
  const Want want[] = {
      {JobState::Interrupted, t0 + 71s, t0 + 75s, 4s, ""},
      {JobState::Failed, t0 + 62s, t0 + 70s, 8s, "clone: exit status 128"},
      {JobState::Done, t0 + 1s, t0 + 61s, 60s + 250ms, ""},
  };
  for (std::size_t i = 0; i < std::size(want); i++) {
    const JournalEntry& e = listing->Finished[i];
    SCOPED_TRACE("job " + std::to_string(e.ID));
    EXPECT_EQ(e.State, want[i].state);
    EXPECT_EQ(e.AcceptedAt, t0);
    EXPECT_EQ(e.StartedAt, want[i].started);
    EXPECT_EQ(e.FinishedAt, want[i].finished);
    EXPECT_EQ(e.Elapsed, want[i].elapsed);
    EXPECT_EQ(e.Failure, want[i].failure);
    EXPECT_EQ(e.Job.Title, job(static_cast<int>(e.ID)).Title);
    EXPECT_EQ(e.Job.Body, "");  // listings leave the bodies out
    EXPECT_EQ(e.Job.Signature, "");
  }
}

TEST(Journal, RefusesTransitionsFromTheWrongState) {
  TempDir tmp;
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  const std::int64_t waitingJob = acceptJob(*journal, 1, t0);
  const std::int64_t doneJob = acceptJob(*journal, 2, t0);
  expectOk(journal->markRunning(doneJob, t0));
  expectOk(journal->markDone(doneJob, t0 + 1s, 1s));
  const std::string file = tmp.path + "/journal.sqlite3";

  struct Case {
    std::function<Status()> call;
    std::string error;
  };
  const Case cases[] = {
      {[&] { return journal->markDone(waitingJob, t0, 1s); }, "mark job 1 done: not running"},
      {[&] { return journal->markFailed(waitingJob, t0, 1s, "x"); }, "mark job 1 failed: not running"},
      {[&] { return journal->markInterrupted(waitingJob, t0, 1s); }, "mark job 1 interrupted: not running"},
      {[&] { return journal->markRunning(doneJob, t0); }, "mark job 2 running: not waiting"},
      {[&] { return journal->markDone(doneJob, t0, 1s); }, "mark job 2 done: not running"},
      {[&] { return journal->markRunning(99, t0); }, "mark job 99 running: not waiting"},
  };
  for (const Case& c : cases) {
    Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().message, "journal " + file + ": " + c.error);
  }
  auto listing = journal->list();
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(ids(listing->Waiting), (std::vector<std::int64_t>{waitingJob}));
  ASSERT_EQ(ids(listing->Finished), (std::vector<std::int64_t>{doneJob}));
  EXPECT_EQ(listing->Finished[0].State, JobState::Done);
}

TEST(Journal, ListsTheLast50FinishedNewestFirst) {
  TempDir tmp;
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  for (int n = 1; n <= 53; n++) {
    const std::int64_t id = acceptJob(*journal, n, t0);
    expectOk(journal->markRunning(id, t0 + n * 1s));
    expectOk(journal->markDone(id, t0 + n * 1s + 500ms, 500ms));
  }
  auto listing = journal->list();
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing->Finished.size(), 50u);
  EXPECT_EQ(listing->Finished.front().ID, 53);
  EXPECT_EQ(listing->Finished.back().ID, 4);
}

TEST(Journal, PrunesJobsFinishedMoreThan30DaysAgoOnly) {
  TempDir tmp;
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  const WallTime now = t0 + 24h * 60;
  const auto finishedAt = [&](int n, WallTime end) {
    const std::int64_t id = acceptJob(*journal, n, end - 1h);
    expectOk(journal->markRunning(id, end - 1min));
    expectOk(journal->markFailed(id, end, 1min, "agent: exit status 1"));
  };
  finishedAt(1, now - 24h * 31);
  finishedAt(2, now - 24h * 30 - 1s);
  finishedAt(3, now - 24h * 30 + 1s);
  finishedAt(4, now - 24h);
  acceptJob(*journal, 5, now - 24h * 40);  // waiting for 40 days: kept
  const std::int64_t running = acceptJob(*journal, 6, now - 24h * 40);
  expectOk(journal->markRunning(running, now - 24h * 40));  // running as long: kept

  auto removed = journal->prune(now);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_EQ(removed.value(), 2u);
  auto listing = journal->list();
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(numbers(listing->Finished), (std::vector<std::int64_t>{4, 3}));
  EXPECT_EQ(numbers(listing->Waiting), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(numbers(listing->Running), (std::vector<std::int64_t>{6}));
  EXPECT_EQ(journal->prune(now).value(), 0u);
}

TEST(Journal, RecognisesABodyAcceptedInTheLast24Hours) {
  TempDir tmp;
  const JournalJob first = job(1);
  const std::string digest = bodyDigest(first.Body);
  {
    auto journal = openJournal(tmp.path);
    ASSERT_TRUE(journal);
    acceptJob(*journal, 1, t0);
    expectOk(journal->markRunning(1, t0 + 1s));
    expectOk(journal->markDone(1, t0 + 2s, 1s));
  }
  auto journal = openJournal(tmp.path);  // digests outlive a restart
  ASSERT_TRUE(journal);
  struct Case {
    WallTime at;
    AcceptOutcome want;
  };
  const Case cases[] = {
      {t0 + 1s, AcceptOutcome::Replay},
      {t0 + 24h - 1ms, AcceptOutcome::Replay},  // finished since: still a replay
      {t0 + 24h, AcceptOutcome::Accepted},
  };
  for (const Case& c : cases) {
    auto a = journal->accept(first, digest, c.at);
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(a->Outcome, c.want);
    if (c.want == AcceptOutcome::Replay) {
      EXPECT_EQ(a->AcceptedAt, t0);
    }
  }
  // The second acceptance starts a window of its own.
  auto again = journal->accept(first, digest, t0 + 25h);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Outcome, AcceptOutcome::Replay);
  EXPECT_EQ(again->AcceptedAt, t0 + 24h);
  EXPECT_EQ(journal->waiting().value(), 1u);
}

TEST(Journal, ReplaysAreRecognisedBeforeTheBoundAndWhenSentAtOnce) {
  TempDir tmp;
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  const JournalJob same = job(7);
  std::atomic<int> accepted{0}, replays{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&] {
        auto a = journal->accept(same, bodyDigest(same.Body), t0);
        if (a.ok() && a->Outcome == AcceptOutcome::Accepted) accepted++;
        if (a.ok() && a->Outcome == AcceptOutcome::Replay) replays++;
      });
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(replays, 7);

  for (int n = 100; journal->waiting().value() < Journal::kCapacity; n++) acceptJob(*journal, n, t0);
  auto a = journal->accept(same, bodyDigest(same.Body), t0 + 1s);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Outcome, AcceptOutcome::Replay);  // not Full: it was accepted already
}

TEST(Journal, RefusesANewerSchemaVersionAndLeavesTheFileAlone) {
  TempDir tmp;
  const std::string file = tmp.path + "/journal.sqlite3";
  {
    auto journal = openJournal(tmp.path);
    ASSERT_TRUE(journal);
    acceptJob(*journal, 1, t0);
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string newer = "PRAGMA user_version = " + std::to_string(Journal::kSchemaVersion + 1);
    EXPECT_EQ(sqlite3_exec(db, newer.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string before = readFile(file);
  auto journal = Journal::open(tmp.path);
  ASSERT_FALSE(journal.ok());
  EXPECT_EQ(journal.error().message,
            "journal " + file + ": schema version " + std::to_string(Journal::kSchemaVersion + 1) +
                " is newer than this vorna-bot knows (" + std::to_string(Journal::kSchemaVersion) + ")");
  EXPECT_EQ(readFile(file), before);
}

TEST(Journal, RefusesADamagedOrForeignFileAndLeavesItAlone) {
  const auto garbage = [](std::size_t n) {
    std::string g;
    for (std::size_t i = 0; i < n; i++) g += static_cast<char>((i * 7919 + 13) % 251);
    return g;
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> damage;
    std::string error;  // the reason after "journal FILE: "
  };
  const Case cases[] = {
      {"garbage instead of the file", [&](const std::string& f) { writeFile(f, garbage(8192)); },
       "file is not a database"},
      {"garbage over a page past the header",
       [&](const std::string& f) {
         std::string bytes = readFile(f);
         ASSERT_GE(bytes.size(), 3 * 4096u);
         bytes.replace(4096, 4096, garbage(4096));
         writeFile(f, bytes);
       },
       "damaged: "},
      {"another program's database",
       [](const std::string& f) {
         ::unlink(f.c_str());
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(f.c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(db);
       },
       "not a vorna-bot journal (tables but no schema version)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string file = tmp.path + "/journal.sqlite3";
    {
      auto journal = openJournal(tmp.path);
      ASSERT_TRUE(journal);
      for (int n = 1; n <= 40; n++) acceptJob(*journal, n, t0);  // a few pages
    }
    c.damage(file);
    const std::string before = readFile(file);
    auto journal = Journal::open(tmp.path);
    ASSERT_FALSE(journal.ok());
    const std::string prefix = "journal " + file + ": ";
    if (c.error.back() == ' ')  // the verdict's wording is SQLite's
      EXPECT_EQ(journal.error().message.rfind(prefix + c.error, 0), 0u) << journal.error().message;
    else
      EXPECT_EQ(journal.error().message, prefix + c.error);
    EXPECT_EQ(readFile(file), before);
  }
}

TEST(Journal, OneProcessAtATime) {
  TempDir tmp;
  auto first = openJournal(tmp.path);
  ASSERT_TRUE(first);
  auto second = Journal::open(tmp.path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "journal " + tmp.path + "/journal.sqlite3: in use by another process (" +
                                        tmp.path + " is locked)");
  first.reset();
  EXPECT_TRUE(openJournal(tmp.path));
}

TEST(Journal, MissingDirectoryIsReported) {
  TempDir tmp;
  const std::string dir = tmp.path + "/missing";
  auto journal = Journal::open(dir);
  ASSERT_FALSE(journal.ok());
  EXPECT_EQ(journal.error().message,
            "journal " + dir + "/journal.sqlite3: open " + dir + ": no such file or directory");
}

TEST(Journal, ReadOnlyDirectoryIsAnErrorAndTheJournalSurvivesIt) {
  const auto impossible = onTmpfs("4m", [](const std::string& dir, const Remount& remount) {
    const std::string file = dir + "/journal.sqlite3";
    // No journal yet: it cannot be created.
    ASSERT_TRUE(remount(true));
    auto none = Journal::open(dir);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "journal " + file + ": cannot create the file: read-only file system");

    // A journal that exists but cannot be written.
    ASSERT_TRUE(remount(false));
    {
      auto journal = openJournal(dir);
      ASSERT_TRUE(journal);
      acceptJob(*journal, 1, t0);
    }
    const std::string before = readFile(file);
    ASSERT_TRUE(remount(true));
    auto ro = Journal::open(dir);
    ASSERT_FALSE(ro.ok());
    EXPECT_EQ(ro.error().message, "journal " + file + ": cannot write the file: read-only file system");
    EXPECT_EQ(readFile(file), before);

    ASSERT_TRUE(remount(false));
    auto journal = openJournal(dir);
    ASSERT_TRUE(journal);
    auto rec = journal->recover(t0 + 1s);
    ASSERT_TRUE(rec.ok()) << rec.error().message;
    EXPECT_EQ(numbers(rec->Waiting), (std::vector<std::int64_t>{1}));
  });
  if (impossible) GTEST_SKIP() << "needs a tmpfs in a private mount namespace: " << *impossible;
}

TEST(Journal, FullDiskIsAnErrorNotAFullQueue) {
  const auto impossible = onTmpfs("1m", [](const std::string& dir, const Remount&) {
    auto journal = openJournal(dir);
    ASSERT_TRUE(journal);
    acceptJob(*journal, 1, t0);
    // Fill what is left of the file system.
    const std::string filler = dir + "/filler";
    ASSERT_TRUE(fillFileSystem(filler)) << filler;
    const JournalJob j = job(2);
    auto a = journal->accept(j, bodyDigest(j.Body), t0);
    ASSERT_FALSE(a.ok()) << "accepted on a full disk";
    EXPECT_EQ(a.error().message, "journal " + dir + "/journal.sqlite3: accept: database or disk is full");

    // Nothing half-written: with room again, the same summons is accepted,
    // not taken for a replay, and it is the only one besides the first.
    ::unlink(filler.c_str());
    EXPECT_NE(acceptJob(*journal, 2, t0 + 1s), 0);
    EXPECT_EQ(journal->waiting().value(), 2u);
  });
  if (impossible) GTEST_SKIP() << "needs a tmpfs in a private mount namespace: " << *impossible;
}

TEST(Journal, KeepsTheAgentsReportAndSumsTheCostsOfADay) {
  TempDir tmp;
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  AgentReport report;
  report.turns = 3;
  report.costUsd = 0.25;
  report.inputTokens = 1000;
  report.outputTokens = 200;
  report.cacheReadTokens = 30;
  report.cacheWriteTokens = 4;
  report.sessionId = "s-1";
  report.subtype = "error_max_turns";
  report.finalMessage = "Stopped.";
  report.complete = true;
  AgentReport partial;  // killed before its result
  partial.turns = 2;
  partial.costUsd = 0;
  partial.sessionId = "s-2";

  const std::int64_t a = acceptJob(*journal, 1, t0), b = acceptJob(*journal, 2, t0),
                     c = acceptJob(*journal, 3, t0), d = acceptJob(*journal, 4, t0);
  for (std::int64_t id : {a, b, c, d}) expectOk(journal->markRunning(id, t0));
  expectOk(journal->markFailed(a, t0 + 1h, 1s, "claude: exit status 1", &report));
  report.costUsd = 0.5;
  expectOk(journal->markDone(b, t0 + 3h, 1s, &report));
  expectOk(journal->markInterrupted(c, t0 + 3h, 1s, &partial));
  expectOk(journal->markDone(d, t0 + 3h, 1s));

  auto listed = journal->list();
  ASSERT_TRUE(listed.ok());
  std::map<std::int64_t, JournalEntry> byId;
  for (const JournalEntry& e : listed->Finished) byId[e.ID] = e;
  ASSERT_TRUE(byId[a].Report.has_value());
  EXPECT_EQ(byId[a].Report->turns, 3);
  EXPECT_DOUBLE_EQ(byId[a].Report->costUsd, 0.25);
  EXPECT_EQ(byId[a].Report->inputTokens, 1000);
  EXPECT_EQ(byId[a].Report->outputTokens, 200);
  EXPECT_EQ(byId[a].Report->cacheReadTokens, 30);
  EXPECT_EQ(byId[a].Report->cacheWriteTokens, 4);
  EXPECT_EQ(byId[a].Report->sessionId, "s-1");
  EXPECT_EQ(byId[a].Report->subtype, "error_max_turns");
  EXPECT_EQ(byId[a].Report->finalMessage, "Stopped.");
  EXPECT_TRUE(byId[a].Report->complete);
  ASSERT_TRUE(byId[c].Report.has_value());
  EXPECT_FALSE(byId[c].Report->complete);
  EXPECT_EQ(byId[c].Report->turns, 2);
  EXPECT_FALSE(byId[d].Report.has_value());

  // Ends at or after the moment count; a job without a report adds nothing.
  const std::pair<WallTime, double> sums[] = {{t0, 0.75}, {t0 + 1h, 0.75}, {t0 + 2h, 0.5}, {t0 + 4h, 0}};
  for (const auto& [since, want] : sums) {
    auto sum = journal->agentCostSince(since);
    ASSERT_TRUE(sum.ok()) << sum.error().message;
    EXPECT_DOUBLE_EQ(sum.value(), want);
  }
}

TEST(Journal, AJournalOfTheFirstSchemaIsMigratedWithItsJobs) {
  TempDir tmp;
  const std::string file = tmp.path + "/journal.sqlite3";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string sql = readFile(std::string(VORNA_FIXTURES_DIR) + "/journal/version-1.sql");
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  {
    auto journal = openJournal(tmp.path);
    ASSERT_TRUE(journal);
    auto listed = journal->list();
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_EQ(listed->Finished.size(), 1u);
    EXPECT_EQ(listed->Finished[0].Failure, "claude: exit status 1");
    EXPECT_FALSE(listed->Finished[0].Report.has_value());
    auto recovered = journal->recover(t0 + 1h);
    ASSERT_TRUE(recovered.ok());
    ASSERT_EQ(recovered->Waiting.size(), 1u);
    EXPECT_EQ(recovered->Waiting[0].Job.Signature, "sig");
    const std::int64_t id = recovered->Waiting[0].ID;
    expectOk(journal->markRunning(id, t0 + 1h));
    AgentReport report;
    report.costUsd = 1.5;
    expectOk(journal->markDone(id, t0 + 2h, 1s, &report));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* version = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(version, 0), Journal::kSchemaVersion);
  sqlite3_finalize(version);
  sqlite3_close(db);
  auto journal = openJournal(tmp.path);  // opened again at the new version: no step runs twice
  ASSERT_TRUE(journal);
  auto sum = journal->agentCostSince(t0);
  ASSERT_TRUE(sum.ok());
  EXPECT_DOUBLE_EQ(sum.value(), 1.5);
}

namespace {

// A journal as version 1 of the service wrote it (its schema, one waiting and
// one running job), and as version 2 left it: the agent's report columns added.
void writeOldJournal(const std::string& file, int version) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const char* sql = R"sql(
CREATE TABLE jobs (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  state       TEXT NOT NULL CHECK (state IN ('waiting', 'running', 'done', 'failed', 'interrupted')),
  accepted_at INTEGER NOT NULL,
  started_at  INTEGER,
  finished_at INTEGER,
  elapsed_ms  INTEGER,
  failure     TEXT,
  event_type  TEXT NOT NULL,
  body        BLOB,
  signature   TEXT,
  body_sha256 TEXT NOT NULL,
  repository  TEXT NOT NULL,
  number      INTEGER NOT NULL,
  reason      TEXT NOT NULL,
  sender      TEXT NOT NULL,
  title       TEXT NOT NULL,
  branch      TEXT NOT NULL,
  html_url    TEXT NOT NULL
);
CREATE INDEX jobs_by_state ON jobs (state, id);
CREATE INDEX jobs_by_digest ON jobs (body_sha256, accepted_at);
CREATE INDEX jobs_by_end ON jobs (finished_at) WHERE finished_at IS NOT NULL;
INSERT INTO jobs (state, accepted_at, event_type, body, signature, body_sha256, repository, number, reason,
                  sender, title, branch, html_url)
  VALUES ('waiting', 1700000000000, 'issue_comment', X'7B7D', 'sig', 'd1', 'alice/repo', 1, 'mention',
          'alice', 'One', '', 'https://gitea.example/alice/repo/issues/1');
INSERT INTO jobs (state, accepted_at, started_at, event_type, body, signature, body_sha256, repository, number,
                  reason, sender, title, branch, html_url)
  VALUES ('running', 1700000000000, 1700000001000, 'issue_comment', X'7B7D', 'sig', 'd2', 'alice/repo', 2,
          'mention', 'alice', 'Two', '', 'https://gitea.example/alice/repo/issues/2');
PRAGMA user_version = 1;
)sql";
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  const char* agentColumns = R"sql(
ALTER TABLE jobs ADD COLUMN agent_turns INTEGER;
ALTER TABLE jobs ADD COLUMN agent_cost_usd REAL;
ALTER TABLE jobs ADD COLUMN agent_input_tokens INTEGER;
ALTER TABLE jobs ADD COLUMN agent_output_tokens INTEGER;
ALTER TABLE jobs ADD COLUMN agent_cache_read_tokens INTEGER;
ALTER TABLE jobs ADD COLUMN agent_cache_write_tokens INTEGER;
ALTER TABLE jobs ADD COLUMN agent_session TEXT;
ALTER TABLE jobs ADD COLUMN agent_subtype TEXT;
ALTER TABLE jobs ADD COLUMN agent_result TEXT;
PRAGMA user_version = 2;
)sql";
  if (version >= 2) {
    EXPECT_EQ(sqlite3_exec(db, agentColumns, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }
  if (version >= 3) {
    EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE jobs ADD COLUMN comment_id INTEGER; PRAGMA user_version = 3;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
  }
  sqlite3_close(db);
}

std::int64_t userVersion(const std::string& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  std::int64_t v = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

}  // namespace

TEST(Journal, AnOlderJournalGainsTheCommentColumnAndKeepsItsJobs) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    TempDir tmp;
    const std::string file = tmp.path + "/journal.sqlite3";
    writeOldJournal(file, version);
    ASSERT_EQ(userVersion(file), version);
    {
      auto journal = openJournal(tmp.path);
      ASSERT_TRUE(journal);
      auto rec = journal->recover(t0 + 1h);
      ASSERT_TRUE(rec.ok()) << rec.error().message;
      ASSERT_EQ(numbers(rec->Waiting), (std::vector<std::int64_t>{1}));
      ASSERT_EQ(numbers(rec->Interrupted), (std::vector<std::int64_t>{2}));
      EXPECT_EQ(rec->Waiting[0].Job.Body, "{}");
      EXPECT_EQ(rec->Waiting[0].Job.Signature, "sig");
      EXPECT_EQ(rec->Waiting[0].CommentID, 0);
      EXPECT_EQ(rec->Interrupted[0].CommentID, 0);
      expectOk(journal->setCommentId(rec->Waiting[0].ID, 4321));
      // A job accepted after the migration is written with the new column.
      const std::int64_t id = acceptJob(*journal, 3, t0 + 2h);
      expectOk(journal->setCommentId(id, 99));
    }
    EXPECT_EQ(userVersion(file), Journal::kSchemaVersion);
    auto journal = openJournal(tmp.path);  // the migrated file opens as it is
    ASSERT_TRUE(journal);
    auto rec = journal->recover(t0 + 3h);
    ASSERT_TRUE(rec.ok()) << rec.error().message;
    ASSERT_EQ(rec->Waiting.size(), 2u);
    EXPECT_EQ(rec->Waiting[0].CommentID, 4321);
    EXPECT_EQ(rec->Waiting[1].CommentID, 99);
  }
}

// Version 3 to 4: the jobs stay, and what a job ran with is kept from then on.
TEST(Journal, AVersion3JournalGainsWhatAJobRanWith) {
  TempDir tmp;
  const std::string file = tmp.path + "/journal.sqlite3";
  writeOldJournal(file, 3);
  ASSERT_EQ(userVersion(file), 3);
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  EXPECT_EQ(userVersion(file), Journal::kSchemaVersion);
  auto rec = journal->recover(t0 + 1h);
  ASSERT_TRUE(rec.ok()) << rec.error().message;
  ASSERT_EQ(rec->Waiting.size(), 1u);
  EXPECT_EQ(rec->Waiting[0].RepoConfigBlob, "");
  EXPECT_EQ(rec->Waiting[0].ResumedFrom, 0);
  const std::int64_t id = rec->Waiting[0].ID;
  expectOk(journal->markRunning(id, t0 + 2h));
  expectOk(journal->setRunFacts(id, RunFacts{"5f3c1a0e9b2d4c6f8a7e1d3b5c7a9e0f2d4b6c8a", 2}));
  expectOk(journal->markDone(id, t0 + 3h, 1s));
  Status missing = journal->setRunFacts(999, RunFacts{"ab", 0});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "journal " + journal->path() + ": keep what job 999 ran with: no such job");
  auto listed = journal->list();
  ASSERT_TRUE(listed.ok());
  const auto done = std::find_if(listed->Finished.begin(), listed->Finished.end(),
                                 [&](const JournalEntry& e) { return e.ID == id; });
  ASSERT_NE(done, listed->Finished.end());
  EXPECT_EQ(done->RepoConfigBlob, "5f3c1a0e9b2d4c6f8a7e1d3b5c7a9e0f2d4b6c8a");
  EXPECT_EQ(done->ResumedFrom, 2);
  for (const JournalEntry& e : listed->Finished) {
    if (e.ID != id) {
      EXPECT_EQ(e.RepoConfigBlob, "");
    }
  }
}

TEST(Journal, KeepsTheTrackingCommentOfAJobInEveryState) {
  TempDir tmp;
  std::int64_t waiting = 0, running = 0, done = 0;
  {
    auto journal = openJournal(tmp.path);
    ASSERT_TRUE(journal);
    waiting = acceptJob(*journal, 1, t0);
    running = acceptJob(*journal, 2, t0);
    done = acceptJob(*journal, 3, t0);
    expectOk(journal->markRunning(running, t0 + 1s));
    expectOk(journal->markRunning(done, t0 + 1s));
    expectOk(journal->markDone(done, t0 + 2s, 1s));
    for (std::int64_t id : {waiting, running, done}) expectOk(journal->setCommentId(id, 1000 + id));
    Status missing = journal->setCommentId(999, 5);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message,
              "journal " + journal->path() + ": keep the comment of job 999: no such job");
  }
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  auto rec = journal->recover(t0 + 1h);
  ASSERT_TRUE(rec.ok()) << rec.error().message;
  ASSERT_EQ(rec->Waiting.size(), 1u);
  ASSERT_EQ(rec->Interrupted.size(), 1u);
  EXPECT_EQ(rec->Waiting[0].CommentID, 1000 + waiting);
  EXPECT_EQ(rec->Interrupted[0].CommentID, 1000 + running);
  auto listed = journal->list();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->Finished.size(), 2u);
  for (const auto& e : listed->Finished) EXPECT_EQ(e.CommentID, 1000 + e.ID);
}

namespace {

// A copy of job `id` as a new waiting row, its digest column blank: a copy
// need not carry the digest the journal wrote.
std::string copyRow(std::int64_t id) {
  return "INSERT INTO jobs (state, accepted_at, event_type, body, signature, body_sha256, repository, "
         "number, "
         "reason, sender, title, branch, html_url) SELECT 'waiting', accepted_at, event_type, body, "
         "signature, "
         "'', repository, number, reason, sender, title, branch, html_url FROM jobs WHERE id = " +
         std::to_string(id);
}

int modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Sets the umask for its life.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

TEST(Journal, RecoverSetsCopiedRowsApartFromTheJobsTheyCopy) {
  TempDir tmp;
  const std::string file = tmp.path + "/journal.sqlite3";
  const WallTime now = t0 + 72h;
  {
    auto journal = openJournal(tmp.path);
    ASSERT_TRUE(journal);
    acceptJob(*journal, 1, now - 1h);
    acceptJob(*journal, 2, now - 1h);
    acceptJob(*journal, 3, now - 2h);
    acceptJob(*journal, 4, now - 48h);
    // Copied while they waited, with their bodies: 5 to 8, and 9 a second copy of 1.
    for (std::int64_t id : {1, 2, 3, 4, 1}) ASSERT_EQ(e2e::journalExec(file, copyRow(id)), "");
    expectOk(journal->markRunning(2, now - 50min));  // running when the service ended
    expectOk(journal->markRunning(3, now - 2h));     // done within the replay window
    expectOk(journal->markDone(3, now - 2h, 1s));
    expectOk(journal->markRunning(4, now - 48h));  // done two days ago, outside it
    expectOk(journal->markDone(4, now - 48h, 1s));
  }
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  auto rec = journal->recover(now);
  ASSERT_TRUE(rec.ok()) << rec.error().message;
  // The first of each body runs; so does a body last accepted outside the window.
  EXPECT_EQ(ids(rec->Waiting), (std::vector<std::int64_t>{1, 8}));
  EXPECT_EQ(ids(rec->Interrupted), (std::vector<std::int64_t>{2}));
  std::vector<std::pair<std::int64_t, std::int64_t>> copies;
  for (const CopiedJob& c : rec->Copies) copies.emplace_back(c.Entry.ID, c.Original);
  EXPECT_EQ(copies, (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 1}, {6, 2}, {7, 3}, {9, 1}}));
  for (const CopiedJob& c : rec->Copies)
    EXPECT_EQ(c.Entry.Job.Body, job(static_cast<int>(c.Entry.Job.Number)).Body);
  // Running rows come with their deliveries, to be checked before anyone is told.
  ASSERT_EQ(rec->Interrupted.size(), 1u);
  EXPECT_EQ(rec->Interrupted[0].Job.Body, job(2).Body);
  EXPECT_EQ(rec->Interrupted[0].Job.Signature, job(2).Signature);
}

TEST(Journal, AbandonsWaitingJobsAtOnceAndLeavesOthersAlone) {
  TempDir tmp;
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  for (int n = 1; n <= 4; n++) acceptJob(*journal, n, t0);
  expectOk(journal->markRunning(4, t0 + 1s));
  expectOk(journal->abandon({{1, "not resumed: queue full"}, {3, "not resumed: no vorna trigger"}, {4, "x"}},
                            t0 + 2s));
  auto listing = journal->list();
  ASSERT_TRUE(listing.ok()) << listing.error().message;
  EXPECT_EQ(ids(listing->Waiting), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(ids(listing->Running), (std::vector<std::int64_t>{4}));  // not waiting: left as it is
  std::map<std::int64_t, JournalEntry> finished;
  for (const JournalEntry& e : listing->Finished) finished[e.ID] = e;
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[1].State, JobState::Failed);
  EXPECT_EQ(finished[1].Failure, "not resumed: queue full");
  EXPECT_EQ(finished[3].Failure, "not resumed: no vorna trigger");
  EXPECT_EQ(finished[3].StartedAt, t0 + 2s);
  EXPECT_EQ(finished[3].FinishedAt, t0 + 2s);
  EXPECT_EQ(finished[3].Elapsed, Duration{0});
}

TEST(Journal, RefusesAJournalFileThatIsNotARegularFileInTheDirectoryNamingIt) {
  struct Case {
    const char* suffix;
    bool directory;  // else a symbolic link to a journal elsewhere
  } cases[] = {{"", false}, {"-wal", false}, {"-shm", false}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("journal.sqlite3") + c.suffix + (c.directory ? " a directory" : " a link"));
    TempDir state, elsewhere;
    {
      auto outside = openJournal(elsewhere.path);
      ASSERT_TRUE(outside);
      acceptJob(*outside, 1, t0);
    }
    const std::string outsideFile = elsewhere.path + "/journal.sqlite3";
    const std::string before = readFile(outsideFile);
    if (*c.suffix) {
      auto journal = openJournal(state.path);  // the database itself is regular
      ASSERT_TRUE(journal);
    }
    const std::string name = state.path + "/journal.sqlite3" + c.suffix;
    if (c.directory) {
      ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
    } else {
      ASSERT_EQ(::symlink((outsideFile + c.suffix).c_str(), name.c_str()), 0);
    }
    auto opened = Journal::open(state.path);
    ASSERT_FALSE(opened.ok()) << "opened";
    EXPECT_EQ(opened.error().message,
              "journal " + state.path + "/journal.sqlite3: " + name + " is " +
                  (c.directory ? "a directory" : "a symbolic link") +
                  "; the journal and its -wal and -shm files must be regular files in " + state.path);
    EXPECT_EQ(readFile(outsideFile), before);
  }
}

TEST(Journal, ItsFilesAre0600WhateverTheUmask) {
  Umask wide(022);
  TempDir tmp;
  const std::string file = tmp.path + "/journal.sqlite3";
  {
    auto journal = openJournal(tmp.path);
    ASSERT_TRUE(journal);
    acceptJob(*journal, 1, t0);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(file + suffix), 0600) << suffix;
  }
  // Files left readable by an older run are closed to others at the next open.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  EXPECT_EQ(modeOf(file), 0600);
  acceptJob(*journal, 2, t0);
  for (const char* suffix : {"-wal", "-shm"}) EXPECT_EQ(modeOf(file + suffix), 0600) << suffix;
}

TEST(Journal, AFileDeletedOrReplacedWhileOpenTakesNoSummonsAndIsNotUsable) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "deleted");
    TempDir tmp;
    const std::string file = tmp.path + "/journal.sqlite3";
    auto journal = openJournal(tmp.path);
    ASSERT_TRUE(journal);
    acceptJob(*journal, 1, t0);
    expectOk(journal->usable());
    if (replaced) {
      writeFile(tmp.path + "/other", "", 0600);
      ASSERT_EQ(::rename((tmp.path + "/other").c_str(), file.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(file.c_str()), 0);
    }
    const std::string why =
        replaced ? "the file was replaced while in use" : "the file was deleted while in use";
    const Status usable = journal->usable();
    ASSERT_FALSE(usable.ok());
    EXPECT_EQ(usable.error().message, "journal " + file + ": " + why);
    const JournalJob j = job(2);
    auto a = journal->accept(j, bodyDigest(j.Body), t0);
    ASSERT_FALSE(a.ok()) << "accepted into a file nobody will open again";
    EXPECT_EQ(a.error().message, "journal " + file + ": accept: " + why);
  }
}

TEST(Journal, IsNotUsableWhileItsDiskIsFullUntilAWriteSucceeds) {
  const auto impossible = onTmpfs("1m", [](const std::string& dir, const Remount&) {
    auto journal = openJournal(dir);
    ASSERT_TRUE(journal);
    acceptJob(*journal, 1, t0);
    expectOk(journal->usable());
    const std::string filler = dir + "/filler";
    ASSERT_TRUE(fillFileSystem(filler)) << filler;
    const JournalJob j = job(2);
    ASSERT_FALSE(journal->accept(j, bodyDigest(j.Body), t0).ok());
    const Status full = journal->usable();
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().message,
              "journal " + dir + "/journal.sqlite3: the last write failed: database or disk is full");
    ::unlink(filler.c_str());
    EXPECT_FALSE(journal->usable().ok()) << "no write has succeeded since";
    EXPECT_NE(acceptJob(*journal, 2, t0 + 1s), 0);
    expectOk(journal->usable());
  });
  if (impossible) GTEST_SKIP() << "needs a tmpfs in a private mount namespace: " << *impossible;
}

TEST(Journal, StoppedJobsKeepWhoStoppedThemAndAreNeverResumed) {
  TempDir tmp;
  std::int64_t waiting = 0, running = 0, other = 0;
  {
    auto journal = openJournal(tmp.path);
    ASSERT_TRUE(journal);
    running = acceptJob(*journal, 1, t0);
    waiting = acceptJob(*journal, 2, t0);
    other = acceptJob(*journal, 3, t0);
    expectOk(journal->markRunning(running, t0 + 1s));
    expectOk(journal->stopWaiting({waiting, running}, "alice", t0 + 2s));
    AgentReport report;
    report.turns = 4;
    expectOk(journal->markStopped(running, t0 + 3s, 2s, "bob", &report));
    // Only from running, as every end.
    EXPECT_EQ(journal->markStopped(other, t0 + 3s, 2s, "bob").error().code, ErrorCode::Conflict);
  }
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  auto rec = journal->recover(t0 + 1h);
  ASSERT_TRUE(rec.ok()) << rec.error().message;
  EXPECT_EQ(ids(rec->Waiting), (std::vector<std::int64_t>{other}));
  EXPECT_TRUE(rec->Interrupted.empty());
  auto listed = journal->list();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->Finished.size(), 2u);
  for (const JournalEntry& e : listed->Finished) {
    EXPECT_EQ(e.State, JobState::Stopped);
    EXPECT_EQ(e.StoppedBy, e.ID == running ? "bob" : "alice");
    EXPECT_EQ(e.Elapsed.has_value(), e.ID == running);
  }
}

TEST(Journal, AJournalOfVersionThreeTakesTheStoppedStateAndKeepsItsRowsAndNumbers) {
  TempDir tmp;
  const std::string file = tmp.path + "/journal.sqlite3";
  writeOldJournal(file, 2);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // A third job, since pruned: its number must not be handed out again.
    const char* sql = R"sql(
ALTER TABLE jobs ADD COLUMN comment_id INTEGER;
UPDATE jobs SET comment_id = 77 WHERE id = 1;
INSERT INTO jobs (state, accepted_at, event_type, body_sha256, repository, number, reason, sender, title,
                  branch, html_url) VALUES ('done', 1, 'issues', 'd3', 'alice/repo', 3, 'mention', 'alice', '',
                  '', '');
DELETE FROM jobs WHERE id = 3;
PRAGMA user_version = 3;
)sql";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  EXPECT_EQ(userVersion(file), Journal::kSchemaVersion);
  auto rec = journal->recover(t0 + 1h);
  ASSERT_TRUE(rec.ok()) << rec.error().message;
  ASSERT_EQ(ids(rec->Waiting), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(rec->Waiting[0].CommentID, 77);
  EXPECT_EQ(rec->Waiting[0].Job.Signature, "sig");
  ASSERT_EQ(ids(rec->Interrupted), (std::vector<std::int64_t>{2}));
  expectOk(journal->stopWaiting({1}, "alice", t0 + 2h));
  EXPECT_EQ(acceptJob(*journal, 4, t0 + 2h), 4);
  auto listed = journal->list();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->Finished.size(), 2u);
  EXPECT_EQ(listed->Finished[0].State, JobState::Stopped);
}

TEST(Journal, AJobThatDidNotEndDoneKeepsItsDeliveryForARetryUntilItsDaysAreOver) {
  TempDir tmp;
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  journal->keepBodiesFor(24h * 7);
  const std::int64_t failed = acceptJob(*journal, 1, t0);
  expectOk(journal->markRunning(failed, t0));
  expectOk(journal->markFailed(failed, t0 + 1s, 1s, "claude: exit status 1"));
  expectOk(journal->setRunFacts(failed, RunFacts{"", 0, "vorna/wip/1-abc"}));
  // A later job of the item that ended done is not what a retry runs.
  JournalJob later = job(1);
  later.Body += " ";
  auto accepted = journal->accept(later, bodyDigest(later.Body), t0 + 2s);
  ASSERT_TRUE(accepted.ok());
  expectOk(journal->markRunning(accepted->ID, t0 + 2s));
  expectOk(journal->markDone(accepted->ID, t0 + 3s, 1s));

  auto found = journal->lastRetryable("ALICE/repo", 1);
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found.value());
  EXPECT_EQ(found.value()->ID, failed);
  EXPECT_EQ(found.value()->Job.Body, job(1).Body);
  EXPECT_EQ(found.value()->Job.Signature, job(1).Signature);
  EXPECT_EQ(found.value()->SavedBranch, "vorna/wip/1-abc");
  EXPECT_FALSE(journal->lastRetryable("alice/repo", 2).value());

  // The retry: the same body again, no replay, and at a restart no copy of the job it retries.
  JournalJob retry = job(1);
  retry.RetryOf = failed;
  accepted = journal->accept(retry, bodyDigest(retry.Body), t0 + 4s);
  ASSERT_TRUE(accepted.ok());
  ASSERT_EQ(accepted->Outcome, AcceptOutcome::Accepted);
  auto rec = journal->recover(t0 + 5s);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(ids(rec->Waiting), (std::vector<std::int64_t>{accepted->ID}));
  EXPECT_EQ(rec->Waiting[0].RetryOf, failed);
  EXPECT_TRUE(rec->Copies.empty());

  ASSERT_TRUE(journal->prune(t0 + 24h * 6).ok());
  EXPECT_TRUE(journal->lastRetryable("alice/repo", 1).value());
  ASSERT_TRUE(journal->prune(t0 + 24h * 8).ok());
  EXPECT_FALSE(journal->lastRetryable("alice/repo", 1).value()) << "kept past its days";
}

TEST(Journal, WithoutRetryDaysNoDeliveryOutlivesItsJob) {
  TempDir tmp;
  auto journal = openJournal(tmp.path);
  ASSERT_TRUE(journal);
  const std::int64_t id = acceptJob(*journal, 1, t0);
  expectOk(journal->markRunning(id, t0));
  expectOk(journal->markFailed(id, t0 + 1s, 1s, "claude: exit status 1"));
  auto found = journal->lastRetryable("alice/repo", 1);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found.value());
}
