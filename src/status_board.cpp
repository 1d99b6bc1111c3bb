#include "status_board.h"

#include <algorithm>

#include "metrics.h"

StatusBoard::StatusBoard(Metrics* metrics) : metrics_(metrics) {}

void StatusBoard::jobStarted(const Job& job) {
  JobView view = jobView(job);
  view.Started = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  running_.push_back(Running{jobItem(job), std::move(view)});
  if (metrics_) metrics_->setJobsRunning(running_.size());
}

void StatusBoard::jobProgress(const Job& job, const AgentReport& report) {
  const std::string item = jobItem(job);
  std::lock_guard lock(mu_);
  auto it = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.item == item; });
  if (it != running_.end()) it->view.Report = report;
}

void StatusBoard::jobFinished(const Job& job, const JobOutcome& outcome) {
  const std::string item = jobItem(job);
  JobView view;
  {
    std::lock_guard lock(mu_);
    auto it =
        std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.item == item; });
    if (it != running_.end()) {
      view = std::move(it->view);
      running_.erase(it);
    } else {
      view = jobView(job);
    }
    if (metrics_) metrics_->setJobsRunning(running_.size());
  }
  view.Finished = std::chrono::system_clock::now();
  // The wall clock may have been set meanwhile; the elapsed time is steady.
  view.Started =
      view.Finished - std::chrono::duration_cast<std::chrono::system_clock::duration>(outcome.elapsed);
  view.Outcome = endName(outcome.end);
  view.Failure = outcome.failure;
  view.Report = outcome.report;
  if (metrics_) metrics_->jobFinished(view.Outcome, outcome.elapsed);
  if (metrics_ && outcome.report) metrics_->agentReport(*outcome.report);
  finished_.add(std::move(view));
}

std::vector<JobView> StatusBoard::running() const {
  std::lock_guard lock(mu_);
  std::vector<JobView> out;
  out.reserve(running_.size());
  for (const Running& r : running_) out.push_back(r.view);
  return out;
}

std::vector<JobView> StatusBoard::finished() const {
  return finished_.newestFirst();
}
