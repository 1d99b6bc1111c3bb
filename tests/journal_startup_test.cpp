// The journal at start-up: what was running is interrupted, what was waiting
// is queued again in its order (or marked failed when it may no longer run),
// old jobs are pruned, and the lines that say so. A real SQLite file.
#include "journal_startup.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "endpoint.h"
#include "journal_record.h"
#include "support.h"
#include "triggers.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kSecret = "startup-secret";

std::string issueBody(int number) {
  return R"({"action":"opened","issue":{"number":)" + std::to_string(number) +
         R"(,"title":"Item","body":"@vorna go","user":{"login":"alice"}},)"
         R"("repository":{"full_name":"acme/api"},"sender":{"login":"alice"}})";
}

// Records issue #number's summons as the endpoint does, signed with `secret`; its id.
std::int64_t accept(Journal& journal, int number, WallTime at, const std::string& secret = kSecret) {
  const std::string body = issueBody(number);
  Result<Decision> d = DecideTrigger("issues", body);
  EXPECT_TRUE(d.ok() && d->trigger);
  if (!d.ok() || !d->trigger) return 0;
  const JournalJob record =
      journalRecord(Job{"issues", d->event, *d->trigger}, body, hmacSha256Hex(secret, body));
  auto a = journal.accept(record, bodyDigest(body), at);
  EXPECT_TRUE(a.ok() && a->Outcome == AcceptOutcome::Accepted);
  return a.ok() ? a->ID : 0;
}

Config config(const std::string& dir) {
  Config cfg;
  cfg.WebhookSecret = kSecret;
  cfg.StateDir = dir;
  return cfg;
}

}  // namespace

TEST(JournalStartup, InterruptsWhatRanResumesWhatWaitedInOrderAndPrunes) {
  TempDir dir;
  const WallTime now = std::chrono::system_clock::now();
  std::int64_t running = 0, forged = 0, old = 0;
  std::vector<std::int64_t> resumable;
  {
    auto journal = Journal::open(dir.path);
    ASSERT_TRUE(journal.ok()) << journal.error().message;
    Journal& j = *journal.value();
    old = accept(j, 5, now - 31 * 24h);
    ASSERT_TRUE(j.markRunning(old, now - 31 * 24h).ok());
    ASSERT_TRUE(j.markDone(old, now - 31 * 24h, 1s).ok());
    running = accept(j, 1, now - 2h);
    ASSERT_TRUE(j.markRunning(running, now - 1h).ok());
    resumable.push_back(accept(j, 2, now - 50min));
    forged = accept(j, 3, now - 40min, "another secret");
    resumable.push_back(accept(j, 4, now - 30min));
  }

  LogCapture log;
  JobQueue queue;
  auto service = JournalService::start(config(dir.path), queue);
  ASSERT_TRUE(service.ok()) << service.error().message;

  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "job journal " + dir.path + "/journal.sqlite3: 2 jobs resumed, 1 interrupted, 1 not resumed\n");
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\[journal\] job )" + std::to_string(running) +
                           R"( interrupted: issues on acme/api#1 by @alice was running when vorna-bot ended )"
                           R"(\(started \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\); it is not run again\n)")))
      << lines[1];
  EXPECT_EQ(lines[2], "[journal] job " + std::to_string(forged) +
                          " not resumed: issues on acme/api#3 by @alice: its signature does not match "
                          "VORNA_WEBHOOK_SECRET; marked failed\n");
  EXPECT_EQ(lines[3], "[journal] pruned 1 job that finished more than 30 days ago\n");

  // Queued in their order, each with its number in the journal.
  ASSERT_EQ(queue.waiting(), 2u);
  std::vector<std::int64_t> queued;
  std::vector<std::int64_t> numbers;
  for (int i = 0; i < 2; i++) {
    auto claim = queue.take();
    queued.push_back(claim->job().JournalID);
    numbers.push_back(claim->job().Trigger.Number);
  }
  EXPECT_EQ(queued, resumable);
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{2, 4}));

  auto listed = service.value()->journal().list();
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->Waiting.size(), 2u);
  EXPECT_TRUE(listed->Running.empty());
  ASSERT_EQ(listed->Finished.size(), 2u);  // the pruned one is gone
  std::map<std::int64_t, const JournalEntry*> finished;
  for (const auto& e : listed->Finished) finished[e.ID] = &e;
  ASSERT_TRUE(finished.count(running) && finished.count(forged));
  EXPECT_EQ(finished[running]->State, JobState::Interrupted);
  EXPECT_EQ(finished[forged]->State, JobState::Failed);
  EXPECT_EQ(finished[forged]->Failure, "not resumed: its signature does not match VORNA_WEBHOOK_SECRET");
}

TEST(JournalStartup, AnEmptyJournalSaysSoAndAnUnusableOneIsTheError) {
  TempDir dir;
  JobQueue queue;
  {
    LogCapture log;
    auto service = JournalService::start(config(dir.path), queue);
    ASSERT_TRUE(service.ok()) << service.error().message;
    EXPECT_EQ(log.take(), (std::vector<std::string>{"job journal " + dir.path +
                                                    "/journal.sqlite3: 0 jobs resumed, 0 interrupted\n"}));
  }
  TempDir damaged;
  writeFile(damaged.path + "/journal.sqlite3", std::string(8192, 'x'));
  auto service = JournalService::start(config(damaged.path), queue);
  ASSERT_FALSE(service.ok());
  EXPECT_EQ(service.error().message, "journal " + damaged.path + "/journal.sqlite3: file is not a database");
  EXPECT_EQ(queue.waiting(), 0u);
}
