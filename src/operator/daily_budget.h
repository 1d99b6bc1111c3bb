// The day's agent costs held to VORNA_DAILY_BUDGET_USD: the reported costs of
// the jobs that ended since 00:00 UTC, counted in memory as the jobs end, from
// the journal's sum for the day at start-up when there is one (so that a
// restart keeps the day's sum). With a journal shared by several instances
// the day's sum is the deployment's, asked of the journal each time (the
// count in memory only while it does not answer). A job observer; safe from
// any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "jobs/workers.h"

class StoredJournal;

class DailyBudget final : public JobObserver {
 public:
  using Clock = std::function<WallTime()>;

  // The journal, when given, is read here (and, when shared, whenever the
  // sum is asked); it must outlive the object. Without a clock, the system's.
  DailyBudget(double budgetUsd, StoredJournal* journal, Clock now = {});

  void jobFinished(const Job& job, const JobOutcome& outcome) override;

  double budgetUsd() const { return budget_; }
  // The reported costs of the jobs that ended today (UTC).
  double spentUsd();
  // The skip line's reason once the day's costs reach the budget: "the daily
  // agent budget of $20 is spent (resets at 00:00 UTC)"; nothing before.
  std::optional<std::string> refusal();
  // Today as the budget counts it: "2026-12-25" (UTC).
  std::string today() const;

 private:
  WallTime now() const;
  // A new day starts from nothing; mu_ held.
  void startTodayLocked();

  double budget_;
  Clock now_;
  StoredJournal* shared_ = nullptr;  // a shared journal, asked for the deployment's sum
  std::mutex mu_;
  WallTime dayStart_{};  // of the day `spent_` counts
  double spent_ = 0;
};

// 00:00 UTC of the day `t` is in.
WallTime utcDayStart(WallTime t);

// "$20", "$12.50", "$0.125": whole dollars without cents, else at least two decimals.
std::string budgetText(double usd);
