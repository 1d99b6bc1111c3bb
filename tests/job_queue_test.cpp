// The queue's per-item rule and its bound, with the queue alone; the rule
// under running workers is in workers_test.cpp.
#include "jobs/job_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "support.h"

namespace {

Job job(const std::string& repo, std::int64_t number, const std::string& body = "") {
  Job j;
  j.EventType = "issues";
  j.Event.Repository.FullName = repo;
  j.Trigger.Number = number;
  j.Trigger.Body = body;
  return j;
}

}  // namespace

TEST(JobQueue, itemIsRepositoryInAsciiLowerCaseAndNumber) {
  const std::pair<Job, std::string> cases[] = {
      {job("acme/api", 12), "acme/api#12"},
      {job("Acme/API", 12), "acme/api#12"},
      {job("ACME/Api-2_x.y", 0), "acme/api-2_x.y#0"},
      // Only ASCII letters fold: Gitea's names are ASCII.
      {job("\u00c4cme/API", 1), "\u00c4cme/api#1"},
  };
  for (const auto& [j, item] : cases) EXPECT_EQ(jobItem(j), item);
}

TEST(JobQueue, busyItemIsPassedOverAndKeepsItsOrder) {
  JobQueue q;
  for (const char* body : {"a1", "a2", "b1", "a3", "c1"})
    ASSERT_TRUE(q.enqueue(job(body[0] == 'a' ? "acme/API" : std::string("acme/") + body[0], 1, body)));
  std::optional<JobQueue::Claim> a1 = q.take();
  ASSERT_EQ(a1->job().Trigger.Body, "a1");
  // acme/api#1 is busy: a2 and a3 wait, in order, and the others go first.
  EXPECT_EQ(q.take()->job().Trigger.Body, "b1");
  EXPECT_EQ(q.take()->job().Trigger.Body, "c1");
  EXPECT_EQ(q.waiting(), 2u);
  a1.reset();
  std::optional<JobQueue::Claim> a2 = q.take();
  EXPECT_EQ(a2->job().Trigger.Body, "a2");
  a2.reset();
  EXPECT_EQ(q.take()->job().Trigger.Body, "a3");
  EXPECT_EQ(q.waiting(), 0u);
}

TEST(JobQueue, takeWaitsForTheItemToBeFree) {
  JobQueue q;
  ASSERT_TRUE(q.enqueue(job("acme/api", 1, "first")));
  ASSERT_TRUE(q.enqueue(job("ACME/api", 1, "second")));
  std::optional<JobQueue::Claim> first = q.take();
  std::string taken;
  std::thread taker([&] {
    std::optional<JobQueue::Claim> c = q.take();
    taken = c->job().Trigger.Body;
  });
  // The second can only be handed out once the first's claim is gone.
  first.reset();
  taker.join();
  EXPECT_EQ(taken, "second");
}

TEST(JobQueue, boundCountsJobsWaitingForTheirItem) {
  JobQueue q;
  testing_support::LogCapture log;
  ASSERT_TRUE(q.enqueue(job("acme/api", 7)));
  std::optional<JobQueue::Claim> running = q.take();
  // The running job does not count; those waiting for its item do.
  for (size_t i = 0; i < JobQueue::kItemCapacity; i++) ASSERT_TRUE(q.enqueue(job("acme/api", 7))) << i;
  for (size_t i = JobQueue::kItemCapacity; i < JobQueue::kCapacity; i++)
    ASSERT_TRUE(q.enqueue(job("acme/api", static_cast<std::int64_t>(100 + i / JobQueue::kItemCapacity))))
        << i;
  EXPECT_FALSE(q.enqueue(job("acme/api", 9)));
  EXPECT_EQ(q.waiting(), JobQueue::kCapacity);
  running.reset();
  (void)q.take();
  EXPECT_TRUE(q.enqueue(job("acme/api", 9)));
  const std::vector<std::string> lines = log.take();
  EXPECT_EQ(lines, std::vector<std::string>{"[queue] FULL \u2014 dropping issues on acme/api\n"});
}

TEST(JobQueue, closeEndsEveryTakeAndKeepsWhatWaits) {
  JobQueue q;
  ASSERT_TRUE(q.enqueue(job("acme/api", 1)));
  ASSERT_TRUE(q.enqueue(job("acme/api", 1)));
  std::optional<JobQueue::Claim> held = q.take();
  std::thread taker([&] { EXPECT_FALSE(q.take().has_value()); });
  q.close();
  taker.join();
  EXPECT_FALSE(q.take().has_value());
  EXPECT_EQ(q.waiting(), 1u);
}

TEST(JobQueue, visitWaitingSeesTheWaitingJobsOldestFirstWithTheirTimes) {
  JobQueue q;
  const auto before = std::chrono::system_clock::now();
  for (const char* body : {"a1", "b1", "a2"})
    ASSERT_TRUE(q.enqueue(job(body[0] == 'a' ? "acme/api" : "acme/web", 1, body)));
  const auto after = std::chrono::system_clock::now();
  std::optional<JobQueue::Claim> a1 = q.take();  // running: no longer waiting
  std::vector<std::string> seen;
  std::chrono::system_clock::time_point last = before;
  q.visitWaiting([&](const Job& j, std::chrono::system_clock::time_point queued) {
    seen.push_back(j.Trigger.Body);
    EXPECT_GE(queued, last);
    EXPECT_LE(queued, after);
    last = queued;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"b1", "a2"}));
}

TEST(JobQueue, jobsAheadCountsTheWaitingBeforeAndTheRunningItWaitsFor) {
  // The test's marker for a job: its trigger text.
  auto is = [](const std::string& body) { return [body](const Job& j) { return j.Trigger.Body == body; }; };
  {
    JobQueue q;
    for (const char* b : {"a1", "b1", "c1"})
      q.enqueue(job("acme/a", b[0] == 'a' ? 1 : b[0] == 'b' ? 2 : 3, b));
    EXPECT_EQ(q.jobsAhead(is("a1"), 1), 0u);
    EXPECT_EQ(q.jobsAhead(is("c1"), 1), 2u);
    EXPECT_EQ(q.jobsAhead(is("nope"), 1), std::nullopt);
    std::optional<JobQueue::Claim> running = q.take();  // a1
    // One worker, busy: the running job comes first.
    EXPECT_EQ(q.jobsAhead(is("b1"), 1), 1u);
    EXPECT_EQ(q.jobsAhead(is("c1"), 1), 2u);
    // Three workers: two are free, so the running job is not waited for...
    EXPECT_EQ(q.jobsAhead(is("b1"), 3), 0u);
    EXPECT_EQ(q.jobsAhead(is("c1"), 3), 1u);
    // ... unless it holds the job's own item.
    q.enqueue(job("acme/a", 1, "a2"));
    EXPECT_EQ(q.jobsAhead(is("a2"), 3), 3u);
    // Two workers: the jobs before it leave none free.
    EXPECT_EQ(q.jobsAhead(is("c1"), 2), 2u);
    EXPECT_EQ(q.jobsAhead(is("a1"), 1), std::nullopt) << "taken: no longer waiting";
  }
}

TEST(JobQueue, aStopTakesTheItemsWaitingJobsOutOrKeepsThemStoppedForTheirWorker) {
  JobQueue queue;
  ASSERT_TRUE(queue.enqueue(job("acme/api", 1, "running")));
  auto running = queue.take();
  ASSERT_TRUE(running);
  ASSERT_TRUE(queue.enqueue(job("acme/api", 1, "a")));
  ASSERT_TRUE(queue.enqueue(job("acme/web", 1, "other")));
  ASSERT_TRUE(queue.enqueue(job("ACME/api", 1, "b")));

  JobQueue::ItemStop out = queue.stopItem("acme/api#1");
  ASSERT_EQ(out.waiting.size(), 2u);
  EXPECT_EQ(out.waiting[0].Trigger.Body, "a");
  EXPECT_EQ(out.running.get(), &running->stop());
  EXPECT_EQ(queue.waiting(), 1u);

  // Kept: they stay in their place, and each is stopped as it is taken.
  ASSERT_TRUE(queue.enqueue(job("acme/api", 1, "c")));
  JobQueue::ItemStop kept = queue.stopItem("acme/api#1", "alice");
  ASSERT_EQ(kept.waiting.size(), 1u);
  EXPECT_EQ(queue.waiting(), 2u);
  EXPECT_TRUE(queue.stopItem("acme/api#1", "bob").waiting.empty()) << "a job is stopped once";
  running.reset();
  auto other = queue.take();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->job().Trigger.Body, "other");
  EXPECT_FALSE(other->stop().requested());
  auto c = queue.take();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->job().Trigger.Body, "c");
  EXPECT_TRUE(c->stop().requested());
  EXPECT_EQ(c->stop().by(), "alice");
  c->stop().ended();
}
