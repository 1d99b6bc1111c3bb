// What the operator's listener knows of the jobs as they run: a job observer
// that keeps the running jobs and the last finished ones for the status page,
// and counts them in the metrics.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "status_page.h"
#include "workers.h"

class Metrics;

class StatusBoard : public JobObserver {
 public:
  // Counts into metrics unless it is null; metrics must outlive the board.
  explicit StatusBoard(Metrics* metrics);

  void jobStarted(const Job& job) override;
  void jobProgress(const Job& job, const AgentReport& report) override;
  void jobFinished(const Job& job, const JobOutcome& outcome) override;

  // The running jobs, longest running first, with their start times.
  std::vector<JobView> running() const;
  // The last RecentJobs::kCapacity finished jobs, newest first.
  std::vector<JobView> finished() const;

 private:
  struct Running {
    std::string item;  // jobItem: one running job per item
    JobView view;
  };
  Metrics* metrics_;
  mutable std::mutex mu_;
  std::vector<Running> running_;  // in the order they started
  RecentJobs finished_;
};
