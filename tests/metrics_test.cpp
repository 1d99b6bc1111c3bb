#include "operator/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "exposition.h"
#include "jobs/agent_report.h"

namespace {

using namespace std::chrono_literals;

using testing_support::Exposition;

Exposition parse(const std::string& text) {
  return testing_support::parseExposition(text);
}

TEST(Metrics, EveryFamilyHasItsType) {
  Metrics m("1.2.3");
  m.delivery("issues", "queued");
  m.feedbackCall("reaction", "ok");
  Exposition e = parse(m.serialize());
  EXPECT_TRUE(e.unparsed.empty()) << e.unparsed.front();
  const std::map<std::string, std::string> want = {
      {"vorna_deliveries_total", "counter"},
      {"vorna_jobs_finished_total", "counter"},
      {"vorna_job_limit_total", "counter"},
      {"vorna_jobs_waiting", "gauge"},
      {"vorna_jobs_running", "gauge"},
      {"vorna_jobs_queue_capacity", "gauge"},
      {"vorna_job_duration_seconds", "histogram"},
      {"vorna_feedback_calls_total", "counter"},
      {"vorna_http_connections", "gauge"},
      {"vorna_build_info", "gauge"},
      {"vorna_job_queue_wait_seconds", "histogram"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  EXPECT_EQ(e.types, want);
}

TEST(Metrics, QueueWaitIsAHistogramOfTheWaits) {
  Metrics m("dev");
  m.jobStarted(50ms);
  m.jobStarted(3s);
  m.jobStarted(40min);
  m.jobStarted(-1s);  // a clock step back counts as no wait
  Exposition e = parse(m.serialize());
  expectSamples(e, {
                       {R"(vorna_job_queue_wait_seconds_bucket{le="0.1"})", 2},
                       {R"(vorna_job_queue_wait_seconds_bucket{le="5"})", 3},
                       {R"(vorna_job_queue_wait_seconds_bucket{le="1800"})", 3},
                       {R"(vorna_job_queue_wait_seconds_bucket{le="3600"})", 4},
                       {R"(vorna_job_queue_wait_seconds_bucket{le="+Inf"})", 4},
                       {"vorna_job_queue_wait_seconds_count", 4},
                       {"vorna_job_queue_wait_seconds_sum", 2403.05},
                   });
}

// With feedback on, every kind x outcome series is there at 0 before any call.
TEST(Metrics, FeedbackSeriesExistFromTheStart) {
  Metrics m("dev");
  EXPECT_EQ(parse(m.serialize()).types.count("vorna_feedback_calls_total"), 0u);
  m.expectFeedbackCalls();
  m.feedbackCall("reaction", "ok");
  Exposition e = parse(m.serialize());
  std::size_t series = 0;
  for (const auto& [sample, value] : e.samples) {
    if (sample.rfind("vorna_feedback_calls_total{", 0) != 0) continue;
    series++;
    EXPECT_EQ(value, sample == R"(vorna_feedback_calls_total{kind="reaction",outcome="ok"})" ? 1 : 0)
        << sample;
  }
  EXPECT_EQ(series, std::size(kFeedbackCallKinds) * std::size(kFeedbackCallOutcomes));
  EXPECT_EQ(e.samples.count(R"(vorna_feedback_calls_total{kind="failure_comment",outcome="failed"})"), 1u);
}

// The process_* samples are this process's, read at the scrape.
TEST(Metrics, ProcessSamplesAreThisProcesss) {
  Metrics m("dev");
  Exposition before = parse(m.serialize());
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Some CPU time to show: counted in CPU time, since a busy machine gives a
  // spin of a fixed wall time less of it (bounded all the same).
  const std::clock_t cpuStart = std::clock();
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  volatile unsigned long spin = 0;
  while (std::clock() - cpuStart < CLOCKS_PER_SEC / 4 && std::chrono::steady_clock::now() < giveUp)
    spin = spin + 1;
  Exposition after = parse(m.serialize());
  ::close(fd);

  EXPECT_EQ(after.samples["process_open_fds"], before.samples["process_open_fds"] + 1);
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(after.samples["process_max_fds"], static_cast<double>(files.rlim_cur));
  EXPECT_GE(after.samples["process_cpu_seconds_total"], before.samples["process_cpu_seconds_total"] + 0.1);
  EXPECT_GT(after.samples["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(after.samples["process_virtual_memory_bytes"], after.samples["process_resident_memory_bytes"]);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = after.samples["process_start_time_seconds"];
  // This test process started before the test, and not more than an hour ago.
  EXPECT_LT(started, now);
  EXPECT_GT(started, now - 3600);
}

TEST(Metrics, ValuesAfterKnownCalls) {
  Metrics m("1.2.3");
  m.delivery("issues", "queued");
  m.delivery("issues", "queued");
  m.delivery("pull_request_rejected", "skipped_not_summoned");
  m.delivery("push", "skipped_not_summoned");
  m.delivery("issues\"} 1\nvorna_forged 1", "refused_401");
  m.jobFinished("done", 2s);
  m.jobFinished("failed", 45min);
  m.setJobsWaiting(3);
  m.setJobsRunning(1);
  m.setQueueCapacity(128);
  m.feedbackCall("comment", "failed");
  m.httpConnectionOpened();
  m.httpConnectionOpened();
  m.httpConnectionClosed();

  Exposition e = parse(m.serialize());
  EXPECT_TRUE(e.unparsed.empty()) << e.unparsed.front();
  const std::map<std::string, double> want = {
      {R"(vorna_deliveries_total{event="issues",outcome="queued"})", 2},
      {R"(vorna_deliveries_total{event="pull_request_rejected",outcome="skipped_not_summoned"})", 1},
      {R"(vorna_deliveries_total{event="other",outcome="skipped_not_summoned"})", 1},
      {R"(vorna_deliveries_total{event="other",outcome="refused_401"})", 1},
      {R"(vorna_jobs_finished_total{outcome="done"})", 1},
      {R"(vorna_jobs_finished_total{outcome="failed"})", 1},
      {R"(vorna_jobs_finished_total{outcome="interrupted"})", 0},
      {R"(vorna_job_duration_seconds_bucket{le="1"})", 0},
      {R"(vorna_job_duration_seconds_bucket{le="5"})", 1},
      {R"(vorna_job_duration_seconds_bucket{le="1800"})", 1},
      {R"(vorna_job_duration_seconds_bucket{le="3600"})", 2},
      {R"(vorna_job_duration_seconds_bucket{le="+Inf"})", 2},
      {"vorna_job_duration_seconds_count", 2},
      {"vorna_job_duration_seconds_sum", 2702},
      {"vorna_jobs_waiting", 3},
      {"vorna_jobs_running", 1},
      {"vorna_jobs_queue_capacity", 128},
      {R"(vorna_feedback_calls_total{kind="comment",outcome="failed"})", 1},
      {"vorna_http_connections", 1},
      {R"(vorna_build_info{version="1.2.3"})", 1},
  };
  expectSamples(e, want);
  for (const auto& [sample, value] : e.samples) EXPECT_EQ(sample.find("forged"), std::string::npos) << sample;
}

// Each bound's series from the start, counted as jobs end at it or wait for it.
TEST(Metrics, JobLimitsByTheBound) {
  Metrics m("1.2.3");
  m.jobLimit("disk_reserve");
  m.jobLimit("disk_reserve");
  m.jobLimit("time");
  Exposition e = parse(m.serialize());
  expectSamples(e, {{R"(vorna_job_limit_total{limit="time"})", 1},
                    {R"(vorna_job_limit_total{limit="job_disk"})", 0},
                    {R"(vorna_job_limit_total{limit="disk_reserve"})", 2}});
}

TEST(Metrics, EventLabelIsKnownTypeOrOther) {
  for (const char* known : {"issues", "issue_comment", "pull_request", "pull_request_review",
                            "pull_request_approved", "pull_request_rejected", "pull_request_comment"})
    EXPECT_EQ(eventLabel(known), known);
  for (const char* other : {"", "push", "Issues", "issues ", "pull_request_review_request", "create"})
    EXPECT_EQ(eventLabel(other), "other") << other;
}

TEST(Metrics, CountsFromManyThreads) {
  Metrics m("dev");
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        m.delivery(t % 2 ? "issues" : "pull_request", "queued");
        m.httpConnectionOpened();
        m.httpConnectionClosed();
        if (i % 500 == 0) (void)m.serialize();
      }
    });
  for (auto& t : threads) t.join();
  Exposition e = parse(m.serialize());
  EXPECT_EQ(e.samples[R"(vorna_deliveries_total{event="issues",outcome="queued"})"], kThreads / 2 * kEach);
  EXPECT_EQ(e.samples[R"(vorna_deliveries_total{event="pull_request",outcome="queued"})"],
            kThreads / 2 * kEach);
  EXPECT_EQ(e.samples["vorna_http_connections"], 0);
}

}  // namespace

namespace {

TEST(Metrics, TheEgressProxysDecisions) {
  Metrics m("1.2.3");
  EXPECT_FALSE(parse(m.serialize()).types.contains("vorna_egress_connections_total"));  // egress off
  m.expectEgress();
  testing_support::expectSamples(parse(m.serialize()),
                                 {{R"(vorna_egress_connections_total{decision="allowed"})", 0},
                                  {R"(vorna_egress_connections_total{decision="denied"})", 0}});
  m.egress(14, 2);
  m.egress(1, 0);
  Exposition e = parse(m.serialize());
  EXPECT_EQ(e.types.at("vorna_egress_connections_total"), "counter");
  testing_support::expectSamples(e, {{R"(vorna_egress_connections_total{decision="allowed"})", 15},
                                     {R"(vorna_egress_connections_total{decision="denied"})", 2}});
}

TEST(Metrics, TheAgentsReportsAndTheBudget) {
  Metrics m("1.2.3");
  Exposition before = parse(m.serialize());
  EXPECT_FALSE(before.types.contains("vorna_agent_cost_usd_total"));  // not shown without reports
  EXPECT_FALSE(before.types.contains("vorna_agent_budget_spent_usd"));
  m.expectAgentReports();
  testing_support::expectSamples(parse(m.serialize()),
                                 {{"vorna_agent_cost_usd_total", 0},
                                  {"vorna_agent_turns_total", 0},
                                  {R"(vorna_agent_tokens_total{kind="input"})", 0},
                                  {R"(vorna_agent_tokens_total{kind="cache_write"})", 0}});
  AgentReport a;
  a.turns = 3;
  a.costUsd = 0.25;
  a.inputTokens = 100;
  a.outputTokens = 20;
  a.cacheReadTokens = 7;
  a.cacheWriteTokens = 1;
  AgentReport b = a;
  b.costUsd = 0.5;
  b.turns = 2;
  m.agentReport(a);
  m.agentReport(b);
  m.setBudget(0.75, 2);
  Exposition e = parse(m.serialize());
  EXPECT_EQ(e.types.at("vorna_agent_cost_usd_total"), "counter");
  EXPECT_EQ(e.types.at("vorna_agent_budget_spent_usd"), "gauge");
  testing_support::expectSamples(e, {{"vorna_agent_cost_usd_total", 0.75},
                                     {"vorna_agent_turns_total", 5},
                                     {R"(vorna_agent_tokens_total{kind="input"})", 200},
                                     {R"(vorna_agent_tokens_total{kind="output"})", 40},
                                     {R"(vorna_agent_tokens_total{kind="cache_read"})", 14},
                                     {R"(vorna_agent_tokens_total{kind="cache_write"})", 2},
                                     {"vorna_agent_budget_spent_usd", 0.75},
                                     {"vorna_agent_budget_usd", 2}});
}

// What the status page says about feedback, after each call's outcome.
TEST(Metrics, FeedbackProblemIsTheLastCallThatWentWrong) {
  Metrics m("dev");
  EXPECT_FALSE(m.feedbackExpected());
  m.expectFeedbackCalls();
  EXPECT_TRUE(m.feedbackExpected());
  EXPECT_EQ(m.feedbackProblem(), "");
  struct Step {
    const char* kind;
    const char* outcome;
    const char* problem;
  };
  const Step steps[] = {
      {"reaction", "ok", ""},
      {"failure_comment", "failed", "the last call (failure_comment) got no answer from Gitea"},
      {"busy_comment", "skipped", "the last call (failure_comment) got no answer from Gitea"},
      {"reaction", "refused", "Gitea refused the last call (reaction)"},
      {"busy_comment", "dropped", "a call (busy_comment) was dropped: its queue was full"},
      {"token_check", "ok", ""},
  };
  for (const Step& s : steps) {
    m.feedbackCall(s.kind, s.outcome);
    EXPECT_EQ(m.feedbackProblem(), s.problem) << s.kind << " " << s.outcome;
  }
}

}  // namespace
