// The board the workers report to: running jobs, the finished ones with their
// outcomes and failures, and the job metrics it keeps in step.
#include "status_board.h"

#include <gtest/gtest.h>

#include "exposition.h"
#include "metrics.h"

namespace {

using namespace std::chrono_literals;

// Sender, event type and reason are the same for each job made here, so the views name alice as
// Summoner. Issue is optional and has to be emplaced before its title and link are written.
Job job(const std::string& repo, std::int64_t number, const std::string& title) {
  Job j;
  j.EventType = "issues";
  j.Event.Repository.FullName = repo;
  j.Event.Issue.emplace();
  j.Event.Issue->Title = title;
  j.Event.Issue->HTMLURL = "https://git.example.test/" + repo + "/issues/" + std::to_string(number);
  j.Event.Sender.Login = "alice";
  j.Trigger.Number = number;
  j.Trigger.Reason = "mention";
  return j;
}

// Serialises the metrics afresh on each call and looks up one series by its full text, labels
// included. A series that is not exported gives -1, which keeps it apart from one exported with
// the value 0.
double sample(const Metrics& m, const std::string& name) {
  auto e = testing_support::parseExposition(m.serialize());
  auto it = e.samples.find(name);
  return it == e.samples.end() ? -1 : it->second;
}

TEST(StatusBoard, RunningThenFinishedWithOutcomes) {
  // Declared before the board, which is given its address, so it is destroyed after the board.
  Metrics metrics("test");
  StatusBoard board(&metrics);
  const Job a = job("acme/api", 1, "first"), b = job("acme/web", 2, "second"),
            c = job("acme/api", 3, "third");
  // Taken ahead of jobStarted, so it is a lower bound for Started.
  const WallTime before = std::chrono::system_clock::now();
  board.jobStarted(a);
  board.jobStarted(b);
  board.jobStarted(c);
  EXPECT_EQ(sample(metrics, "vorna_jobs_running"), 3);
  std::vector<JobView> running = board.running();
  ASSERT_EQ(running.size(), 3u);
  EXPECT_EQ(running[0].Title, "first");
  EXPECT_EQ(running[1].Title, "second");
  EXPECT_EQ(running[0].Summoner, "alice");
  EXPECT_GE(running[0].Started, before);
  EXPECT_TRUE(board.finished().empty());

  // b ends before a although it started later, so finished() has to order by the end of the jobs:
  // a, the last to end, becomes finished[0].
  board.jobFinished(b, makeOutcome(JobEnd::Failed, "agent: exit status 1\nits output", 90s));
  board.jobFinished(a, makeOutcome(JobEnd::Done, "", 2s));
  EXPECT_EQ(sample(metrics, "vorna_jobs_running"), 1);
  running = board.running();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].Title, "third");

  std::vector<JobView> finished = board.finished();
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].Title, "first");  // newest first
  EXPECT_EQ(finished[0].Outcome, "done");
  EXPECT_EQ(finished[0].Failure, "");
  // Exactly 2s, however briefly the test runs: the span comes from the duration given to
  // makeOutcome, not from the time that passed between the two calls.
  EXPECT_EQ(finished[0].Finished - finished[0].Started, 2s);
  EXPECT_EQ(finished[1].Outcome, "failed");
  EXPECT_EQ(finished[1].Failure, "agent: exit status 1\nits output");
  EXPECT_EQ(finished[1].Finished - finished[1].Started, 90s);
  EXPECT_EQ(finished[1].HTMLURL, "https://git.example.test/acme/web/issues/2");

  EXPECT_EQ(sample(metrics, R"(vorna_jobs_finished_total{outcome="done"})"), 1);
  EXPECT_EQ(sample(metrics, R"(vorna_jobs_finished_total{outcome="failed"})"), 1);
  // Buckets are cumulative: the 2s job falls within 60 seconds and the 90s job does not, so this
  // bucket holds 1 while the count holds both.
  EXPECT_EQ(sample(metrics, R"(vorna_job_duration_seconds_bucket{le="60"})"), 1);
  EXPECT_EQ(sample(metrics, "vorna_job_duration_seconds_count"), 2);
}

TEST(StatusBoard, InterruptedJobsAreNotCountedAsFailed) {
  Metrics metrics("test");
  StatusBoard board(&metrics);
  const Job a = job("acme/api", 1, "stopped"), b = job("acme/api", 2, "made it");
  board.jobStarted(a);
  board.jobStarted(b);
  board.jobFinished(a, makeOutcome(JobEnd::Interrupted, "agent: signal: terminated", 5s));
  board.jobFinished(b, makeOutcome(JobEnd::Done, "", 6s));
  std::vector<JobView> finished = board.finished();
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].Outcome, "done");
  EXPECT_EQ(finished[1].Outcome, "interrupted");
  EXPECT_EQ(finished[1].Failure, "agent: signal: terminated");
  EXPECT_EQ(sample(metrics, R"(vorna_jobs_finished_total{outcome="interrupted"})"), 1);
  // 0 and not -1: the failed series has to be exported even when no job has failed.
  EXPECT_EQ(sample(metrics, R"(vorna_jobs_finished_total{outcome="failed"})"), 0);
  EXPECT_EQ(sample(metrics, "vorna_jobs_running"), 0);
}

TEST(StatusBoard, WithoutMetricsAndBeyondFiftyFinished) {
  // A null metrics pointer is allowed; the board then only keeps its lists.
  StatusBoard board(nullptr);
  // With a capacity of 50 this makes 55 jobs, so numbers 1 to 5 must drop out and 6 to 55 stay.
  const auto count = static_cast<std::int64_t>(RecentJobs::kCapacity) + 5;
  for (std::int64_t i = 1; i <= count; ++i) {
    const Job j = job("acme/api", i, "job " + std::to_string(i));
    board.jobStarted(j);
    board.jobFinished(j, makeOutcome(JobEnd::Done, "", 1s));
  }
  std::vector<JobView> finished = board.finished();
  ASSERT_EQ(finished.size(), RecentJobs::kCapacity);
  EXPECT_EQ(finished.front().Number, count);
  EXPECT_TRUE(board.running().empty());
}

}  // namespace

namespace {

TEST(StatusBoard, TheAgentsProgressWhileRunningAndItsReportWhenFinished) {
  Metrics metrics("test");
  metrics.expectAgentReports();
  StatusBoard board(&metrics);
  const Job a = job("acme/api", 1, "reported"), b = job("acme/api", 2, "not yet");
  board.jobStarted(a);
  board.jobStarted(b);
  AgentReport soFar;
  soFar.turns = 2;
  soFar.lastTool = "Bash: make";
  // Only a gets a report, so b's view must keep an empty Report rather than a zeroed one.
  board.jobProgress(a, soFar);
  std::vector<JobView> running = board.running();
  ASSERT_EQ(running.size(), 2u);
  ASSERT_TRUE(running[0].Report.has_value());
  EXPECT_EQ(running[0].Report->turns, 2);
  EXPECT_EQ(running[0].Report->lastTool, "Bash: make");
  EXPECT_FALSE(running[1].Report.has_value());

  JobOutcome outcome = makeOutcome(JobEnd::Done, "", 3s);
  outcome.report = soFar;
  // The final report holds totals, not an addition to the progress: the turns counter must end at
  // 3, not at 2 + 3 = 5, so jobProgress may not raise it.
  outcome.report->turns = 3;
  outcome.report->costUsd = 0.5;
  outcome.report->outputTokens = 40;
  board.jobFinished(a, outcome);
  std::vector<JobView> finished = board.finished();
  ASSERT_EQ(finished.size(), 1u);
  ASSERT_TRUE(finished[0].Report.has_value());
  EXPECT_EQ(finished[0].Report->turns, 3);
  EXPECT_EQ(sample(metrics, "vorna_agent_cost_usd_total"), 0.5);
  EXPECT_EQ(sample(metrics, "vorna_agent_turns_total"), 3);
  EXPECT_EQ(sample(metrics, R"(vorna_agent_tokens_total{kind="output"})"), 40);
  board.jobFinished(b, makeOutcome(JobEnd::Failed, "git: exit status 128", 1s));  // no report: nothing added
  EXPECT_EQ(sample(metrics, "vorna_agent_turns_total"), 3);
}

}  // namespace
