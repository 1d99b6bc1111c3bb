// The journal at start-up: what was running is interrupted, what was waiting
// is queued again in its order (or marked failed when it may no longer run),
// old jobs are pruned, and the lines that say so. A real SQLite file.
#include "service/journal_service.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "journal/journal_record.h"
#include "journal_file.h"
#include "journal_rows.h"
#include "sqlite_sync_counter.h"
#include "support.h"
#include "webhook/endpoint.h"
#include "webhook/intake.h"
#include "webhook/triggers.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Rows signed with this verify under config(); a test that wants a forged row signs with another
// secret.
const std::string kSecret = "startup-secret";

// The journal opened and its waiting jobs queued again, as the service does
// at start-up without feedback.
Result<std::unique_ptr<JournalService>> startJournal(const Config& cfg, JobQueue& queue) {
  // Opening comes first because the intake needs a pointer to the opened journal. If it fails,
  // that result, error included, is handed on and nothing is queued.
  auto opened = JournalService::open(cfg);
  if (!opened.ok()) return opened;
  // The intake lives only for this call. The queue belongs to the caller and keeps the resumed
  // jobs, while the returned service keeps the journal open.
  Intake intake(queue, cfg, IntakeParts{.journal = &opened.value()->journal()});
  if (Status resumed = opened.value()->resume(cfg, intake); !resumed.ok()) return resumed.error();
  return opened;
}

// The same number gives the same bytes, and so the same digest; tests use a different number for
// each distinct delivery.
std::string issueBody(int number) {
  return R"({"action":"opened","issue":{"number":)" + std::to_string(number) +
         R"(,"title":"Item","body":"@vorna go","user":{"login":"alice"}},)"
         R"("repository":{"full_name":"acme/api"},"sender":{"login":"alice"}})";
}

// Records issue #number's summons as the endpoint does, signed with `secret`; its id.
std::int64_t accept(Journal& journal, int number, WallTime at, const std::string& secret = kSecret) {
  // Takes the path of a real delivery: decide the trigger, build the record, then store it with
  // the body's digest. With another secret only the signature is wrong; the body and its digest
  // still agree. Returns 0 on failure, since ASSERT macros cannot be used in a function that
  // returns a value.
  const std::string body = issueBody(number);
  Result<Decision> d = decideTrigger("issues", body);
  EXPECT_TRUE(d.ok() && d->trigger);
  if (!d.ok() || !d->trigger) return 0;
  const JournalJob record =
      journalRecord(Job{"issues", d->event, *d->trigger}, body, hmacSha256Hex(secret, body));
  auto a = journal.accept(record, bodyDigest(body), at);
  EXPECT_TRUE(a.ok() && a->Outcome == AcceptOutcome::Accepted);
  return a.ok() ? a->ID : 0;
}

// Only the secret and the directory are set; everything else, such as the allowed users, keeps its
// default.
Config config(const std::string& dir) {
  Config cfg;
  cfg.WebhookSecret = kSecret;
  cfg.StateDir = dir;
  return cfg;
}

}  // namespace

// Fills a journal with one job for each fate at start-up, then starts the service on the same file
// and checks the log, the queue and the rows. Issue 5 finished long ago, issue 1 was running,
// issues 2 and 4 wait with a good signature, and issue 3 waits with a bad one.
TEST(JournalStartup, InterruptsWhatRanResumesWhatWaitedInOrderAndPrunes) {
  TempDir dir;
  const WallTime now = std::chrono::system_clock::now();
  std::int64_t running = 0, forged = 0, old = 0;
  std::vector<std::int64_t> resumable;
  {
    // The inner scope closes this connection before the service opens the file, as if the earlier
    // process had ended.
    auto journal = Journal::open(dir.path);
    ASSERT_TRUE(journal.ok()) << journal.error().message;
    Journal& j = *journal.value();
    // Accepted, started and finished 31 days ago, one day past the 30 days named in the pruning
    // line.
    old = accept(j, 5, now - 31 * 24h);
    ASSERT_TRUE(j.markRunning(old, now - 31 * 24h).ok());
    ASSERT_TRUE(j.markDone(old, now - 31 * 24h, 1s).ok());
    // Left in the running state on purpose: no end is recorded for it.
    running = accept(j, 1, now - 2h);
    ASSERT_TRUE(j.markRunning(running, now - 1h).ok());
    resumable.push_back(accept(j, 2, now - 50min));
    // Placed between the two good rows, so the order check also shows that a refused row does not
    // hold up the one behind it.
    forged = accept(j, 3, now - 40min, "another secret");
    resumable.push_back(accept(j, 4, now - 30min));
  }

  // Must exist before the start, or the start-up lines would not be captured.
  LogCapture log;
  JobQueue queue;
  auto service = startJournal(config(dir.path), queue);
  ASSERT_TRUE(service.ok()) << service.error().message;

  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  // The finished job has no part in these counts: 2 resumed are issues 2 and 4, 1 interrupted is
  // issue 1, and 1 not resumed is issue 3.
  EXPECT_EQ(lines[0],
            "job journal " + dir.path + "/journal.sqlite3: 2 jobs resumed, 1 interrupted, 1 not resumed\n");
  // A pattern rather than fixed text, because the start time depends on the clock and the local
  // time zone.
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\[journal\] job )" + std::to_string(running) +
                           R"( interrupted: issues on acme/api#1 by @alice was running when vorna-bot ended )"
                           R"(\(started \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\); it is not run again\n)")))
      << lines[1];
  EXPECT_EQ(lines[2],
            "[journal] 1 job not resumed, marked failed: its signature does not match "
            "VORNA_WEBHOOK_SECRET (job " +
                std::to_string(forged) + ")\n");
  EXPECT_EQ(lines[3], "[journal] pruned 1 job that finished more than 30 days ago\n");

  // Queued in their order, each with its number in the journal.
  ASSERT_EQ(queue.waiting(), 2u);
  // The check above makes sure that two jobs are there to take. Each claim ends with its turn of
  // the loop, so the numbers are copied out.
  std::vector<std::int64_t> queued;
  std::vector<std::int64_t> numbers;
  for (int i = 0; i < 2; i++) {
    auto claim = queue.take();
    queued.push_back(claim->job().JournalID);
    numbers.push_back(claim->job().Trigger.Number);
  }
  EXPECT_EQ(queued, resumable);
  // Issue numbers 2 and 4, without the forged 3 between them.
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{2, 4}));

  auto listed = service.value()->journal().list();
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->Waiting.size(), 2u);
  EXPECT_TRUE(listed->Running.empty());
  ASSERT_EQ(listed->Finished.size(), 2u);  // the pruned one is gone
  // Keyed by id so that the checks do not depend on the order of the listing. The pointers lead
  // into listed, which must outlive the map.
  std::map<std::int64_t, const JournalEntry*> finished;
  for (const auto& e : listed->Finished) finished[e.ID] = &e;
  ASSERT_TRUE(finished.count(running) && finished.count(forged));
  EXPECT_EQ(finished[running]->State, JobState::Interrupted);
  EXPECT_EQ(finished[forged]->State, JobState::Failed);
  // The row stores the same reason as the log line, with "not resumed: " in front.
  EXPECT_EQ(finished[forged]->Failure, "not resumed: its signature does not match VORNA_WEBHOOK_SECRET");
}

// Covers the two ends of opening: a new directory gives a working service and a summary with zero
// counts, and a broken file gives an error that names its path.
TEST(JournalStartup, AnEmptyJournalSaysSoAndAnUnusableOneIsTheError) {
  TempDir dir;
  JobQueue queue;
  {
    LogCapture log;
    auto service = startJournal(config(dir.path), queue);
    ASSERT_TRUE(service.ok()) << service.error().message;
    // With nothing refused, the summary leaves out the "not resumed" part instead of printing a
    // zero.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"job journal " + dir.path +
                                                    "/journal.sqlite3: 0 jobs resumed, 0 interrupted\n"}));
  }
  TempDir damaged;
  // An SQLite file starts with a fixed header; 8192 times 'x' is not one, so SQLite rejects the
  // file as no database.
  writeFile(damaged.path + "/journal.sqlite3", std::string(8192, 'x'));
  auto service = startJournal(config(damaged.path), queue);
  ASSERT_FALSE(service.ok());
  EXPECT_EQ(service.error().message, "journal " + damaged.path + "/journal.sqlite3: file is not a database");
  // The queue is shared by both halves, so this also shows that the empty journal queued nothing.
  EXPECT_EQ(queue.waiting(), 0u);
}

namespace {

// A journal file with its schema and nothing in it.
void makeJournal(const std::string& dir) {
  auto journal = Journal::open(dir);
  ASSERT_TRUE(journal.ok()) << journal.error().message;
}

}  // namespace

// Starts the service on a small and a large backlog and compares the disk syncs. Were each refused
// row committed on its own, the count would rise with the rows, and the two cases would differ.
TEST(JournalStartup, RowsItRefusesAreMarkedInOneTransactionAndOneLineHoweverMany) {
  struct Case {
    int genuine;  // signed with the secret: past the queue's bound they are refused as "queue full"
    int forged;
  } cases[] = {{130, 3}, {600, 300}};
  // One count for each case, compared after the loop.
  std::vector<std::size_t> syncs;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.genuine) + " genuine, " + std::to_string(c.forged) + " forged");
    TempDir dir;
    makeJournal(dir.path);
    const std::string file = dir.path + "/journal.sqlite3";
    // The file is new, so ids start at 1 and match the issue numbers: the genuine rows come first
    // and the forged ones follow at once. The ranges expected in the log rely on this.
    ASSERT_EQ(writeWaitingRows(file, 1, c.genuine, kSecret), "");
    ASSERT_EQ(writeWaitingRows(file, c.genuine + 1, c.forged, "another secret"), "");

    // Outlives the service: its connection goes on using the counting VFS.
    SqliteSyncCounter counter;
    LogCapture log;
    JobQueue queue;
    auto started = startJournal(config(dir.path), queue);
    ASSERT_TRUE(started.ok()) << started.error().message;
    // Read straight after the start, so that the queries below cannot add to it.
    syncs.push_back(counter.syncs());
    std::unique_ptr<JournalService> service = std::move(started).value();
    // 128 genuine jobs fit in the queue; the rest are refused along with the forged ones. First
    // case: 130 - 128 + 3 = 5. Second case: 600 - 128 + 300 = 772.
    const int refused = c.genuine - 128 + c.forged;
    const std::string g = std::to_string(c.genuine);
    // In the first case the reasons read "2 jobs, 129 to 130" for the full queue and "3 jobs, 131
    // to 133" for the signature. messages() gives lines without their newline, unlike take().
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "job journal " + dir.path + "/journal.sqlite3: 128 jobs resumed, 0 interrupted, " +
                      std::to_string(refused) + " not resumed",
                  "[journal] " + std::to_string(refused) + " jobs not resumed, marked failed: queue full (" +
                      std::to_string(c.genuine - 128) + " jobs, 129 to " + g +
                      "); its signature does not match VORNA_WEBHOOK_SECRET (" + std::to_string(c.forged) +
                      " jobs, " + std::to_string(c.genuine + 1) + " to " +
                      std::to_string(c.genuine + c.forged) + ")"}));
    EXPECT_EQ(queue.waiting(), 128u);
    auto listed = service->journal().list();
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_EQ(listed->Waiting.size(), 128u);
    auto waiting = service->journal().waiting();
    ASSERT_TRUE(waiting.ok());
    // A refused row left waiting would push this above 128 and be tried again at the next start.
    EXPECT_EQ(waiting.value(), 128u) << "every refused row is marked failed";
    ASSERT_FALSE(listed->Finished.empty());
    EXPECT_EQ(listed->Finished.front().State, JobState::Failed);
  }
  ASSERT_EQ(syncs.size(), 2u);
  // 5 refused rows against 772, and the same number of syncs.
  EXPECT_EQ(syncs[0], syncs[1]) << "syncs at start-up grow with the rows refused";
  // Equal counts alone could both be high; this also bounds them.
  EXPECT_LE(syncs[1], 10u);
}

// Accepts one delivery, duplicates its row by SQL behind the journal's back, and starts the
// service. The signature cannot tell the two apart, as the copy carries the same body and the same
// HMAC.
TEST(JournalStartup, ACopiedRowIsRefusedAsAReplaySoTheBodyRunsOnce) {
  TempDir dir;
  std::int64_t original = 0;
  {
    auto journal = Journal::open(dir.path);
    ASSERT_TRUE(journal.ok()) << journal.error().message;
    // The id is kept because the refusal must name it. The copy leaves out the id column, so
    // SQLite gives it the next one, original + 1.
    original = accept(*journal.value(), 1, std::chrono::system_clock::now());
  }
  // The same row again, digest and signature included: both verify.
  ASSERT_EQ(
      e2e::journalExec(
          dir.path + "/journal.sqlite3",
          "INSERT INTO jobs (state, accepted_at, event_type, body, signature, body_sha256, repository, "
          "number, reason, sender, title, branch, html_url) SELECT state, accepted_at, event_type, body, "
          "signature, body_sha256, repository, number, reason, sender, title, branch, html_url FROM jobs"),
      "");

  LogCapture log;
  JobQueue queue;
  auto service = startJournal(config(dir.path), queue);
  ASSERT_TRUE(service.ok()) << service.error().message;
  // The earlier row is resumed and the later one refused; the reason points back to the job it
  // repeats.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "job journal " + dir.path + "/journal.sqlite3: 1 job resumed, 0 interrupted, 1 not resumed",
                "[journal] 1 job not resumed, marked failed: a replay of job " + std::to_string(original) +
                    " (job " + std::to_string(original + 1) + ")"}));
  ASSERT_EQ(queue.waiting(), 1u);
  EXPECT_EQ(queue.take()->job().JournalID, original);
}

// Three rows are left running: one intact, one with a bad signature, and one whose number column
// is changed afterwards. All are interrupted, but interruptedAtStart() may hold just the first,
// since the other two cannot be tied to a genuine delivery for the item they name.
TEST(JournalStartup, OnlyRunningRowsThatVerifyAgainstTheirDeliveriesAreToBeReported) {
  TempDir dir;
  const WallTime now = std::chrono::system_clock::now();
  std::int64_t genuine = 0, forged = 0, moved = 0;
  {
    auto opened = Journal::open(dir.path);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    Journal& j = *opened.value();
    genuine = accept(j, 1, now - 3min);
    forged = accept(j, 2, now - 2min, "another secret");
    moved = accept(j, 3, now - 1min);
    // All three get the same start time, so only their signatures and items set them apart.
    for (std::int64_t id : {genuine, forged, moved}) ASSERT_TRUE(j.markRunning(id, now - 1min).ok());
  }
  // Its body still names acme/api#3; the row now points at another item.
  ASSERT_EQ(e2e::journalExec(dir.path + "/journal.sqlite3",
                             "UPDATE jobs SET number = 99 WHERE id = " + std::to_string(moved)),
            "");

  LogCapture log;
  JobQueue queue;
  auto service = startJournal(config(dir.path), queue);
  ASSERT_TRUE(service.ok()) << service.error().message;
  std::vector<std::int64_t> reported;
  for (const JournalEntry& e : service.value()->interruptedAtStart()) reported.push_back(e.ID);
  // Compares the whole list, so an extra id fails as well as a missing one.
  EXPECT_EQ(reported, (std::vector<std::int64_t>{genuine}));

  const std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "job journal " + dir.path + "/journal.sqlite3: 0 jobs resumed, 3 interrupted");
  const std::string suffix = " was running when vorna-bot ended";
  // The genuine job's line ends here, with no "not reported" note after it.
  EXPECT_TRUE(lines[1].ends_with("; it is not run again")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(
      "; it is not run again; not reported on Gitea: its signature does not match VORNA_WEBHOOK_SECRET"))
      << lines[2];
  // The line shows the item from the row, 99, while the reason at its end names both 99 and the 3
  // from the body.
  EXPECT_TRUE(lines[3].starts_with("[journal] job " + std::to_string(moved) +
                                   " interrupted: issues on acme/api#99 by @alice" + suffix))
      << lines[3];
  EXPECT_TRUE(lines[3].ends_with(
      "; it is not run again; not reported on Gitea: its item is acme/api#99, its delivery names acme/api#3"))
      << lines[3];
  // All three are interrupted in the journal all the same.
  auto listed = service.value()->journal().list();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->Running.empty());
  EXPECT_EQ(listed->Finished.size(), 3u);
}

// The summary line has to stay short even when every refused row has a reason of its own. Ten
// different reasons are made; eight are spelled out and the last two are only counted.
TEST(JournalStartup, TheSummaryTellsAtMostEightReasonsApartAndCountsTheRest) {
  TempDir dir;
  const std::string file = dir.path + "/journal.sqlite3";
  makeJournal(dir.path);
  // Originals get ids 1 to 10. ORDER BY id in the copy makes row n + 10 the copy of row n, which
  // the expected texts below rely on.
  ASSERT_EQ(writeWaitingRows(file, 1, 10, kSecret), "");
  // Ten copies, each of another job: ten reasons, "a replay of job 1" to "... 10".
  ASSERT_EQ(
      e2e::journalExec(file,
                       "INSERT INTO jobs (state, accepted_at, event_type, body, signature, body_sha256, "
                       "repository, number, reason, sender, title, branch, html_url) SELECT state, "
                       "accepted_at, event_type, body, signature, body_sha256, repository, number, reason, "
                       "sender, title, branch, html_url FROM jobs ORDER BY id"),
      "");
  LogCapture log;
  JobQueue queue;
  auto service = startJournal(config(dir.path), queue);
  ASSERT_TRUE(service.ok()) << service.error().message;
  std::string want = "[journal] 10 jobs not resumed, marked failed: ";
  // For n = 1 this adds "a replay of job 1 (job 11); " and for n = 8 "a replay of job 8 (job 18);
  // ". The last separator leads into the closing part.
  for (int n = 1; n <= 8; n++)
    want += "a replay of job " + std::to_string(n) + " (job " + std::to_string(n + 10) + "); ";
  // What is left are the copies of jobs 9 and 10, rows 19 and 20.
  want += "other reasons (2 jobs, 19 to 20)";
  const std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], want);
  // The ten originals all fit in the queue, so none is refused as "queue full" and the reasons
  // stay pure replays.
  EXPECT_EQ(queue.waiting(), 10u);
  // Each row keeps its own reason.
  auto listed = service.value()->journal().list();
  ASSERT_TRUE(listed.ok());
  // Without this an empty list would pass, as the loop below would check nothing.
  ASSERT_FALSE(listed->Finished.empty());
  // Shortening applies to the log line alone: row 19 still says "a replay of job 9" and row 20 "a
  // replay of job 10".
  for (const JournalEntry& e : listed->Finished)
    EXPECT_EQ(e.Failure, "not resumed: a replay of job " + std::to_string(e.ID - 10));
}
