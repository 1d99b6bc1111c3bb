#include "operator/daily_budget.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/log.h"
#include "jobs/agent_report.h"
#include "journal/journal.h"

WallTime utcDayStart(WallTime t) {
  return std::chrono::floor<std::chrono::days>(t);  // the system clock's epoch is 00:00 UTC
}

std::string budgetText(double usd) {
  char buf[64];
  if (usd == std::floor(usd) && usd < 1e15) {
    std::snprintf(buf, sizeof buf, "$%.0f", usd);
  } else {
    std::snprintf(buf, sizeof buf, "%.6f", usd);
    std::string digits = buf;
    while (digits.back() == '0' && digits.size() - digits.find('.') > 3) digits.pop_back();
    return "$" + digits;
  }
  return buf;
}

DailyBudget::DailyBudget(double budgetUsd, StoredJournal* journal, Clock now)
    : budget_(budgetUsd), now_(std::move(now)), shared_(journal && journal->shared() ? journal : nullptr) {
  dayStart_ = utcDayStart(this->now());
  // What ended today before a restart; from here on the jobs' ends are counted as they come.
  if (journal)
    if (Result<double> sum = journal->agentCostSince(dayStart_); sum.ok()) spent_ = sum.value();
}

WallTime DailyBudget::now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

std::string DailyBudget::today() const {
  const std::time_t secs = std::chrono::system_clock::to_time_t(utcDayStart(now()));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void DailyBudget::startTodayLocked() {
  const WallTime day = utcDayStart(now());
  if (day != dayStart_) {
    dayStart_ = day;
    spent_ = 0;
  }
}

void DailyBudget::jobFinished(const Job&, const JobOutcome& outcome) {
  // As the journal's sum for the day counts it, so that a restart changes nothing.
  const double cost = outcome.report ? chargeableCostUsd(outcome.report->costUsd) : 0;
  if (cost == 0) return;
  std::lock_guard lock(mu_);
  startTodayLocked();
  spent_ += cost;
}

double DailyBudget::spentUsd() {
  if (shared_) {
    // What every instance's jobs cost today; this instance's own count, which
    // includes what ended here, is the floor while the journal is away.
    Result<double> sum = shared_->agentCostSince(utcDayStart(now()));
    std::lock_guard lock(mu_);
    startTodayLocked();
    if (sum.ok()) spent_ = std::max(spent_, sum.value());
    return spent_;
  }
  std::lock_guard lock(mu_);
  startTodayLocked();
  return spent_;
}

std::optional<std::string> DailyBudget::refusal() {
  if (spentUsd() < budget_) return std::nullopt;
  return "the daily agent budget of " + budgetText(budget_) + " is spent (resets at 00:00 UTC)";
}
