// The shared journal against a real PostgreSQL (pg_cluster.h): the claim's
// rules (oldest claimable first, one running job per item across instances,
// each item's order), the lease's (renewed, run out, taken over exactly once),
// the deployment's bounds and replay check, and the schema's version.
#include "journal/pg_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "operator/daily_budget.h"
#include "pg_cluster.h"

using testing_support::PgCluster;
using namespace std::chrono_literals;

namespace {

JournalJob summons(const std::string& repo, std::int64_t number, const std::string& body = "") {
  JournalJob j;
  j.Repo = repo;
  j.Number = number;
  j.HTMLURL = "https://gitea.example/" + repo + "/issues/" + std::to_string(number);
  j.Title = "an item";
  j.Reason = "mention";
  j.Summoner = "alice";
  j.EventType = "issue_comment";
  j.Body = body.empty() ? "{\"n\":" + std::to_string(number) + "}" : body;
  j.Signature = "sig";
  return j;
}

WallTime now() {
  return std::chrono::system_clock::now();
}

class PgJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster().ok()) << cluster().error();
    url = cluster().newDatabase();
    ASSERT_TRUE(cluster().ok()) << cluster().error();
  }
  static PgCluster& cluster() { return PgCluster::shared(); }

  std::unique_ptr<PgJournal> instance(const std::string& name, Duration lease = 30s) {
    auto opened = PgJournal::open(url, name, lease);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  std::int64_t accepted(PgJournal& j, const JournalJob& job) {
    auto a = j.accept(job, bodyDigest(job.Body), now());
    EXPECT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(a->Outcome, AcceptOutcome::Accepted);
    return a.ok() ? a->ID : 0;
  }

  std::string url;
};

TEST_F(PgJournalTest, TheSameDeliveryAtTwoInstancesIsOneJob) {
  auto a = instance("host-a-1"), b = instance("host-b-2");
  ASSERT_TRUE(a && b);
  const JournalJob job = summons("acme/api", 1);
  accepted(*a, job);
  auto again = b->accept(job, bodyDigest(job.Body), now());
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->Outcome, AcceptOutcome::Replay);
  EXPECT_EQ(a->waiting().value(), 1u);
}

TEST_F(PgJournalTest, TheBoundsAreTheDeploymentsAndCountWaitingJobsOnly) {
  auto a = instance("host-a-1"), b = instance("host-b-2");
  ASSERT_TRUE(a && b);
  for (std::size_t i = 0; i < PgJournal::kItemCapacity; i++)
    accepted(i % 2 ? *a : *b, summons("acme/api", 1, "{\"i\":" + std::to_string(i) + "}"));
  // Acme/API is the same item: Gitea ignores the case of names.
  auto full = a->accept(summons("Acme/API", 1, "{\"i\":99}"), bodyDigest("{\"i\":99}"), now());
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->Outcome, AcceptOutcome::ItemFull);
  for (std::size_t n = 2; a->waiting().value() < PgJournal::kCapacity; n++)
    accepted(*b, summons("acme/api", n));
  auto over = a->accept(summons("acme/web", 1), bodyDigest("{\"n\":1}x"), now());
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->Outcome, AcceptOutcome::Full);
  // A claimed job no longer counts.
  auto claimed = a->claim(now());
  ASSERT_TRUE(claimed.ok() && claimed.value());
  auto room = b->accept(summons("acme/web", 1), bodyDigest("{\"n\":1}x"), now());
  ASSERT_TRUE(room.ok());
  EXPECT_EQ(room->Outcome, AcceptOutcome::Accepted);
}

TEST_F(PgJournalTest, AClaimTakesTheOldestJobWhoseItemIsFreeEverywhereAndKeepsEachItemsOrder) {
  auto a = instance("host-a-1"), b = instance("host-b-2");
  ASSERT_TRUE(a && b);
  const std::int64_t first = accepted(*a, summons("acme/api", 1));
  const std::int64_t second = accepted(*a, summons("acme/api", 1, "{\"again\":1}"));
  const std::int64_t other = accepted(*b, summons("acme/api", 2));

  auto c1 = a->claim(now());
  ASSERT_TRUE(c1.ok() && c1.value()) << (c1.ok() ? "nothing" : c1.error().message);
  EXPECT_EQ(c1.value()->ID, first);
  EXPECT_EQ(c1.value()->Instance, "host-a-1");
  EXPECT_EQ(c1.value()->Job.Body, "{\"n\":1}");
  EXPECT_EQ(c1.value()->Job.Signature, "sig");
  // #1 runs on a: b gets #2, then nothing, though #1's second job waits.
  auto c2 = b->claim(now());
  ASSERT_TRUE(c2.ok() && c2.value());
  EXPECT_EQ(c2.value()->ID, other);
  auto none = b->claim(now());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());

  ASSERT_TRUE(a->finish(first, JobState::Done, now(), 1s, "", nullptr).ok());
  auto c3 = b->claim(now());
  ASSERT_TRUE(c3.ok() && c3.value());
  EXPECT_EQ(c3.value()->ID, second);
  auto listed = a->list();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->Running.size(), 2u);
  EXPECT_EQ(listed->Running[0].Instance, "host-b-2");
  ASSERT_EQ(listed->Finished.size(), 1u);
  EXPECT_EQ(listed->Finished[0].Instance, "host-a-1");
}

TEST_F(PgJournalTest, ManyWorkersOnTwoInstancesRunEachJobOnceAndNeverTwoOnOneItem) {
  auto a = instance("host-a-1"), b = instance("host-b-2");
  ASSERT_TRUE(a && b);
  constexpr int kItems = 10, kPerItem = 6;
  std::map<std::int64_t, int> itemOf;
  std::map<int, std::vector<std::int64_t>> acceptedOrder;
  for (int round = 0; round < kPerItem; round++)
    for (int item = 1; item <= kItems; item++) {
      const std::int64_t id =
          accepted(item % 2 ? *a : *b,
                   summons("acme/api", item,
                           "{\"r\":" + std::to_string(round) + ",\"i\":" + std::to_string(item) + "}"));
      itemOf[id] = item;
      acceptedOrder[item].push_back(id);
    }
  std::mutex mu;
  std::set<int> busy;
  std::map<int, std::vector<std::int64_t>> ranOrder;
  std::atomic<int> overlaps{0}, ran{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; w++)
    workers.emplace_back([&, w] {
      PgJournal& j = w % 2 ? *a : *b;
      for (int idle = 0; idle < 200 && ran < kItems * kPerItem;) {
        auto c = j.claim(now());
        if (!c.ok() || !c.value()) {
          idle++;
          std::this_thread::sleep_for(2ms);
          continue;
        }
        const std::int64_t id = c.value()->ID;
        {
          std::lock_guard lock(mu);
          if (!busy.insert(itemOf[id]).second) overlaps++;
          ranOrder[itemOf[id]].push_back(id);
        }
        std::this_thread::sleep_for(1ms);
        {
          std::lock_guard lock(mu);
          busy.erase(itemOf[id]);
        }
        EXPECT_TRUE(j.finish(id, JobState::Done, now(), 1ms, "", nullptr).ok());
        ran++;
      }
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(ran, kItems * kPerItem);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(ranOrder, acceptedOrder);
}

TEST_F(PgJournalTest, ARenewedLeaseHoldsAndARunOutOneIsTakenOverExactlyOnce) {
  auto a = instance("host-a-1", 1s), b = instance("host-b-2", 1s), c = instance("host-c-3", 1s);
  ASSERT_TRUE(a && b && c);
  const std::int64_t id = accepted(*a, summons("acme/api", 1));
  ASSERT_TRUE(a->claim(now()).value());
  // Renewed past its first second: still a's.
  for (int i = 0; i < 3; i++) {
    std::this_thread::sleep_for(500ms);
    auto kept = a->renew({id});
    ASSERT_TRUE(kept.ok()) << kept.error().message;
    EXPECT_EQ(kept.value(), std::vector<std::int64_t>{id});
    EXPECT_TRUE(b->expire({}, now()).value().empty());
  }
  // Not renewed: it runs out, and of two instances that look at once one takes it.
  std::this_thread::sleep_for(1200ms);
  std::vector<JournalEntry> byB, byC;
  std::thread tb([&] { byB = b->expire({}, now()).value(); });
  std::thread tc([&] { byC = c->expire({}, now()).value(); });
  tb.join();
  tc.join();
  ASSERT_EQ(byB.size() + byC.size(), 1u);
  const JournalEntry& gone = byB.empty() ? byC[0] : byB[0];
  EXPECT_EQ(gone.ID, id);
  EXPECT_EQ(gone.State, JobState::Interrupted);
  EXPECT_EQ(gone.Instance, "host-a-1");
  EXPECT_EQ(gone.Job.Body, "{\"n\":1}");
  EXPECT_TRUE(b->expire({}, now()).value().empty());
  // The instance that held it finds it gone, and may not write its end.
  EXPECT_TRUE(a->renew({id}).value().empty());
  Status end = a->finish(id, JobState::Done, now(), 1s, "", nullptr);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().code, ErrorCode::Conflict);
  // Not run again.
  EXPECT_FALSE(b->claim(now()).value());
}

TEST_F(PgJournalTest, ARunOutLeaseOfThisInstancesOwnJobIsNotTakenOverByItself) {
  auto a = instance("host-a-1", 1s);
  ASSERT_TRUE(a);
  const std::int64_t id = accepted(*a, summons("acme/api", 1));
  ASSERT_TRUE(a->claim(now()).value());
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(a->expire({id}, now()).value().empty());
  // A late renewal that nobody beat keeps it.
  EXPECT_EQ(a->renew({id}).value(), std::vector<std::int64_t>{id});
}

TEST_F(PgJournalTest, AReleasedClaimWaitsAgainInItsPlace) {
  auto a = instance("host-a-1"), b = instance("host-b-2");
  ASSERT_TRUE(a && b);
  const std::int64_t first = accepted(*a, summons("acme/api", 1));
  accepted(*a, summons("acme/api", 2));
  ASSERT_TRUE(a->claim(now()).value());
  ASSERT_TRUE(a->release({first}).ok());
  auto next = b->claim(now());
  ASSERT_TRUE(next.ok() && next.value());
  EXPECT_EQ(next.value()->ID, first);
}

TEST_F(PgJournalTest, AStopEndsWaitingJobsAndThoseClaimedHereNotStartedButNotAnotherInstancesJob) {
  auto a = instance("host-a-1"), b = instance("host-b-2");
  ASSERT_TRUE(a && b);
  const std::int64_t claimedByA = accepted(*a, summons("acme/api", 1));
  const std::int64_t claimedByB = accepted(*a, summons("acme/api", 2));
  const std::int64_t waiting = accepted(*a, summons("acme/api", 3));
  ASSERT_EQ(a->claim(now()).value()->ID, claimedByA);
  ASSERT_EQ(b->claim(now()).value()->ID, claimedByB);
  ASSERT_TRUE(a->stopWaiting({claimedByA, claimedByB, waiting}, "bob", now()).ok());
  EXPECT_EQ(a->list()->Running.size(), 1u);
  EXPECT_EQ(a->list()->Running[0].ID, claimedByB);
  EXPECT_EQ(a->waiting().value(), 0u);
  // Its lease is no longer renewed: it ended.
  EXPECT_TRUE(a->renew({claimedByA}).value().empty());
}

TEST_F(PgJournalTest, CountsAndTheDaysCostsAreTheDeployments) {
  auto a = instance("host-a-1"), b = instance("host-b-2");
  ASSERT_TRUE(a && b);
  const WallTime start = now();
  for (int n = 1; n <= 3; n++) accepted(*a, summons("acme/api", n));
  AgentReport report;
  report.costUsd = 1.25;
  report.subtype = "success";
  report.complete = true;
  for (PgJournal* j : {a.get(), b.get()}) {
    auto c = j->claim(now());
    ASSERT_TRUE(c.ok() && c.value());
    ASSERT_TRUE(j->finish(c.value()->ID, JobState::Done, now(), 1s, "", &report).ok());
  }
  ASSERT_TRUE(a->claim(now()).value());
  auto counts = b->counts();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->waiting, 0u);
  EXPECT_EQ(counts->running, 1u);
  EXPECT_EQ(counts->runningElsewhere, 1u);
  EXPECT_DOUBLE_EQ(b->agentCostSince(start).value(), 2.5);
}

TEST_F(PgJournalTest, ABudgetSpentThroughOneInstanceRefusesOnTheOthers) {
  auto a = instance("host-a-1"), b = instance("host-b-2");
  ASSERT_TRUE(a && b);
  DailyBudget atA(2.0, a.get()), atB(2.0, b.get());
  EXPECT_FALSE(atB.refusal());
  accepted(*a, summons("acme/api", 1));
  auto c = a->claim(now());
  ASSERT_TRUE(c.ok() && c.value());
  AgentReport report;
  report.costUsd = 2.5;
  ASSERT_TRUE(a->finish(c.value()->ID, JobState::Done, now(), 1s, "", &report).ok());
  // Neither instance counted that job's end itself: the journal's sum did.
  ASSERT_TRUE(atB.refusal());
  EXPECT_EQ(*atB.refusal(), "the daily agent budget of $2 is spent (resets at 00:00 UTC)");
  EXPECT_TRUE(atA.refusal());
  EXPECT_DOUBLE_EQ(atB.spentUsd(), 2.5);
}

TEST_F(PgJournalTest, ASchemaNewerThanThisVersionRefusesToStart) {
  ASSERT_TRUE(instance("host-a-1"));
  const std::string db = url.substr(url.find(":///") + 4, url.find('?') - url.find(":///") - 4);
  ASSERT_EQ(cluster().sql(db, "UPDATE vorna_schema SET version = 99"), "");
  auto opened = PgJournal::open(url, "host-b-2", 30s);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message.find("schema version 99 is newer than this vorna-bot knows (" +
                                        std::to_string(PgJournal::kSchemaVersion) + ")"),
            std::string::npos)
      << opened.error().message;
}

TEST_F(PgJournalTest, InstancesStartingTogetherMakeTheSchemaOnce) {
  std::vector<std::thread> starts;
  std::atomic<int> opened{0};
  for (int i = 0; i < 4; i++)
    starts.emplace_back([&, i] {
      auto j = PgJournal::open(url, "host-" + std::to_string(i), 30s);
      EXPECT_TRUE(j.ok()) << j.error().message;
      if (j.ok()) opened++;
    });
  for (auto& t : starts) t.join();
  EXPECT_EQ(opened, 4);
}

TEST(PgJournalDisplayTest, TheConnectionIsShownWithoutItsPassword) {
  struct Case {
    std::string given, shown;
  };
  const Case cases[] = {
      {"postgresql://vorna@db.internal/vorna", "postgresql://vorna@db.internal/vorna"},
      {"postgresql://vorna:s3cret@db.internal:5433/vorna", "postgresql://vorna@db.internal:5433/vorna"},
      {"postgres://vorna:s3cret@db/vorna?sslmode=require&password=other",
       "postgres://vorna@db/vorna?sslmode=require"},
      {"postgresql://db/vorna?password=s3cret&sslmode=require", "postgresql://db/vorna?sslmode=require"},
      {"host=db.internal user=vorna password=s3cret dbname=vorna",
       "user=vorna dbname=vorna host=db.internal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(displayConnection(c.given), c.shown) << c.given;
    EXPECT_EQ(displayConnection(c.given).find("s3cret"), std::string::npos);
  }
}

TEST(PgJournalOpenTest, AnUnreachableDatabaseIsAnErrorNamingItWithoutThePassword) {
  auto opened = PgJournal::open("postgresql://vorna:s3cret@/vorna?host=/nonexistent-dir", "h-1", 30s);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message.rfind("job journal postgresql://vorna@/vorna?host=/nonexistent-dir: ", 0),
            0u)
      << opened.error().message;
  EXPECT_EQ(opened.error().message.find("s3cret"), std::string::npos);
}

}  // namespace

TEST_F(PgJournalTest, AFailedJobsDeliveryStaysForARetryWhichIsNoReplayAndNamesItsSavedBranch) {
  auto a = instance("host-a-1"), b = instance("host-b-2");
  ASSERT_TRUE(a && b);
  a->keepBodiesFor(24h * 7);
  const JournalJob job = summons("acme/api", 1);
  const std::int64_t first = accepted(*a, job);
  auto claimed = a->claim(now());
  ASSERT_TRUE(claimed.ok() && claimed.value());
  ASSERT_TRUE(a->setRunFacts(first, RunFacts{"", 0, "vorna/wip/1-abc"}).ok());
  ASSERT_TRUE(a->finish(first, JobState::Failed, now(), 1s, "claude: exit status 1", nullptr).ok());

  // Any instance finds it, the item's name in any case.
  auto found = b->lastRetryable("ACME/api", 1);
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found.value());
  EXPECT_EQ(found.value()->ID, first);
  EXPECT_EQ(found.value()->Job.Body, job.Body);
  EXPECT_EQ(found.value()->Job.Signature, "sig");
  EXPECT_EQ(found.value()->Failure, "claude: exit status 1");
  EXPECT_EQ(found.value()->SavedBranch, "vorna/wip/1-abc");

  JournalJob retry = job;
  retry.RetryOf = first;
  retry.Reason = "retry";
  auto again = b->accept(retry, bodyDigest(retry.Body), now());
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->Outcome, AcceptOutcome::Accepted);
  EXPECT_EQ(b->accept(job, bodyDigest(job.Body), now())->Outcome, AcceptOutcome::Replay);
  auto listed = a->list();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->Waiting.size(), 1u);
  EXPECT_EQ(listed->Waiting[0].RetryOf, first);

  ASSERT_TRUE(a->prune(now() + 24h * 8).ok());
  found = b->lastRetryable("acme/api", 1);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found.value()) << "kept past its days";
}

TEST_F(PgJournalTest, WithoutRetryDaysNoDeliveryOutlivesItsJob) {
  auto a = instance("host-a-1");
  ASSERT_TRUE(a);
  const std::int64_t id = accepted(*a, summons("acme/api", 1));
  ASSERT_TRUE(a->claim(now()).ok());
  ASSERT_TRUE(a->finish(id, JobState::Failed, now(), 1s, "claude: exit status 1", nullptr).ok());
  auto found = a->lastRetryable("acme/api", 1);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found.value());
}
