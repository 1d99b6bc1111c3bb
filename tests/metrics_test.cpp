#include "metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent_report.h"
#include "exposition.h"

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
      {"vorna_jobs_waiting", "gauge"},
      {"vorna_jobs_running", "gauge"},
      {"vorna_jobs_queue_capacity", "gauge"},
      {"vorna_job_duration_seconds", "histogram"},
      {"vorna_feedback_calls_total", "counter"},
      {"vorna_http_connections", "gauge"},
      {"vorna_build_info", "gauge"},
  };
  EXPECT_EQ(e.types, want);
}

TEST(Metrics, ValuesAfterKnownCalls) {
  Metrics m("1.2.3");
  m.delivery("issues", "queued");
  m.delivery("issues", "queued");
  m.delivery("pull_request_rejected", "skipped");
  m.delivery("push", "skipped");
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
      {R"(vorna_deliveries_total{event="pull_request_rejected",outcome="skipped"})", 1},
      {R"(vorna_deliveries_total{event="other",outcome="skipped"})", 1},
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

}  // namespace
