// The clean stop on SIGTERM and SIGINT. The signals are not handled
// asynchronously: every thread blocks them and main waits for them, so that
// the stop runs as ordinary code. Also which jobs the stop cut short, and the
// one line that says what it did.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "workers.h"

// Blocks SIGTERM and SIGINT in the calling thread and so in every thread it
// starts from then on: call first in main, before any thread exists, so that
// only waitForStopSignal takes them. The programs the service starts get an
// empty signal mask of their own (see child.cpp).
Status blockStopSignals();

// Waits for SIGTERM or SIGINT (one that arrived before counts too) and
// returns its number.
int waitForStopSignal();

// The jobs the stop cut short: from begin() on, a job that ends in failure
// ended because its agent was stopped.
class Interruptions final : public JobObserver {
 public:
  // Call before the workers' stop reaches the running jobs.
  void begin() { begun_ = true; }
  bool begun() const { return begun_; }
  std::size_t count() const;
  // Each one's repository (full name) and issue or pull request number.
  std::vector<std::pair<std::string, std::int64_t>> items() const;
  void jobFinished(const Job& job, const Status& outcome, Duration elapsed) override;

 private:
  std::atomic<bool> begun_{false};
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::int64_t>> items_;
};

// Passes on what the workers report, except the end of a job the stop cut
// short: that is not the job's own failure.
class UnlessInterrupted final : public JobObserver {
 public:
  // Both must outlive the object.
  UnlessInterrupted(JobObserver& inner, const Interruptions& stop) : inner_(inner), stop_(stop) {}
  void jobStarted(const Job& job) override { inner_.jobStarted(job); }
  void jobFinished(const Job& job, const Status& outcome, Duration elapsed) override;

 private:
  JobObserver& inner_;
  const Interruptions& stop_;
};

// "stopping on SIGTERM: 1 running job interrupted, 2 waiting jobs kept in the
// journal"; without a journal the waiting jobs are "lost".
std::string stopLine(int signal, std::size_t interrupted, std::size_t waiting, bool journal);
