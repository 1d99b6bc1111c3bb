#include "operator/daily_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "jobs/agent_stream.h"
#include "journal/journal.h"
#include "support.h"

using namespace std::chrono_literals;
using testing_support::TempDir;

namespace {

// 2026-12-25 00:00:00 UTC.
const WallTime kChristmas = WallTime(std::chrono::seconds(1798156800));

JobOutcome costing(double usd) {
  JobOutcome o = makeOutcome(JobEnd::Done);
  o.report.emplace();
  o.report->costUsd = usd;
  return o;
}

TEST(DailyBudget, TheDaysCostsInMemoryResetAtMidnightUtc) {
  std::atomic<std::int64_t> nowMs{
      std::chrono::duration_cast<std::chrono::milliseconds>((kChristmas + 23h).time_since_epoch()).count()};
  auto at = [&](WallTime t) {
    nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  DailyBudget budget(1.0, nullptr, [&] { return WallTime(std::chrono::milliseconds(nowMs.load())); });
  EXPECT_EQ(budget.today(), "2026-12-25");
  EXPECT_FALSE(budget.refusal());
  budget.jobFinished(Job{}, costing(0.6));
  budget.jobFinished(Job{}, makeOutcome(JobEnd::Failed, "no report"));
  EXPECT_DOUBLE_EQ(budget.spentUsd(), 0.6);
  EXPECT_FALSE(budget.refusal());
  budget.jobFinished(Job{}, costing(0.4));
  ASSERT_TRUE(budget.refusal());
  EXPECT_EQ(*budget.refusal(), "the daily agent budget of $1 is spent (resets at 00:00 UTC)");
  at(kChristmas + 24h);
  EXPECT_EQ(budget.today(), "2026-12-26");
  EXPECT_DOUBLE_EQ(budget.spentUsd(), 0);
  EXPECT_FALSE(budget.refusal());
}

TEST(DailyBudget, FromTheJournalTheDaysSumSurvivesARestart) {
  TempDir tmp;
  auto opened = Journal::open(tmp.path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  Journal& journal = *opened.value();
  JournalJob j;
  j.EventType = "issues";
  j.Repo = "acme/api";
  j.Number = 1;
  AgentReport report;
  const std::pair<WallTime, double> ended[] = {
      {kChristmas - 1min, 5.0}, {kChristmas + 1h, 0.75}, {kChristmas + 2h, 0.5}};
  int n = 0;
  for (const auto& [end, cost] : ended) {
    j.Body = std::to_string(n++);
    auto accepted = journal.accept(j, bodyDigest(j.Body), end - 1min);
    ASSERT_TRUE(accepted.ok());
    ASSERT_TRUE(journal.markRunning(accepted->ID, end - 1min).ok());
    report.costUsd = cost;
    ASSERT_TRUE(journal.markDone(accepted->ID, end, 1min, &report).ok());
  }
  DailyBudget budget(1.25, &journal, [] { return kChristmas + 3h; });
  EXPECT_DOUBLE_EQ(budget.spentUsd(), 1.25);  // yesterday's $5 does not count
  ASSERT_TRUE(budget.refusal());
  EXPECT_EQ(*budget.refusal(), "the daily agent budget of $1.25 is spent (resets at 00:00 UTC)");
}

TEST(DailyBudget, BudgetTexts) {
  const std::pair<double, const char*> cases[] = {
      {20, "$20"}, {12.5, "$12.50"}, {0.125, "$0.125"}, {3.14159, "$3.14159"}, {100000, "$100000"}};
  for (const auto& [usd, text] : cases) EXPECT_EQ(budgetText(usd), text);
}

}  // namespace

namespace {

// The budget's sum of the reports given as the jobs end, and after a restart
// from the journal they were written to.
std::pair<double, double> runningAndRestarted(const std::vector<AgentReport>& reports) {
  TempDir tmp;
  auto opened = Journal::open(tmp.path);
  EXPECT_TRUE(opened.ok());
  Journal& journal = *opened.value();
  DailyBudget running(1000, nullptr, [] { return kChristmas + 3h; });
  int n = 0;
  for (const AgentReport& r : reports) {
    JournalJob j;
    j.EventType = "issues";
    j.Repo = "acme/api";
    j.Number = 1;
    j.Body = std::to_string(n++);
    auto accepted = journal.accept(j, bodyDigest(j.Body), kChristmas + 1h);
    EXPECT_TRUE(accepted.ok());
    EXPECT_TRUE(journal.markRunning(accepted->ID, kChristmas + 1h).ok());
    EXPECT_TRUE(journal.markDone(accepted->ID, kChristmas + 2h, 1h, &r).ok());
    JobOutcome o = makeOutcome(JobEnd::Done);
    o.report = r;
    running.jobFinished(Job{}, o);
  }
  DailyBudget restarted(1000, &journal, [] { return kChristmas + 3h; });
  return {running.spentUsd(), restarted.spentUsd()};
}

AgentReport fromStream(const std::string& result) {
  AgentStream stream([](std::string_view) {});
  stream.line(result);
  stream.finish();
  return stream.report();
}

}  // namespace

// Costs as the agent's report gives them (bounded by the stream), and as a
// journal written before the bounds holds them (not bounded): the day's sum
// finite, never lowered, the same after a restart.
TEST(DailyBudget, ForgedCostsCountTheSameBeforeAndAfterARestart) {
  const std::string usage = R"("usage":{"input_tokens":1000,"output_tokens":100})";
  auto result = [&](const std::string& cost) {
    return fromStream(R"({"type":"result","subtype":"success","num_turns":1,"total_cost_usd":)" + cost + "," +
                      usage + "}");
  };
  struct Case {
    std::string name;
    std::vector<AgentReport> reports;
    double spent;
  };
  auto rawCost = [](double usd) {
    AgentReport r;
    r.costUsd = usd;
    return r;
  };
  const std::vector<Case> cases = {
      {"1e400 from the stream", {result("1e400"), result("0.02")}, 0.045 + 0.02},
      {"-1e9 from the stream", {result("-1e9"), result("0.02")}, 0.02},
      {"an infinite cost kept by an older journal", {rawCost(HUGE_VAL), rawCost(0.5)}, kMaxRunCostUsd + 0.5},
      {"a negative cost kept by an older journal", {rawCost(-1e9), rawCost(0.5)}, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [running, restarted] = runningAndRestarted(c.reports);
    EXPECT_TRUE(std::isfinite(running));
    EXPECT_NEAR(running, c.spent, 1e-9);
    EXPECT_NEAR(restarted, c.spent, 1e-9);
  }
}
