#include "operator/daily_budget.h"

#include <gtest/gtest.h>

#include <atomic>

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
