// The clean stop on SIGTERM and SIGINT. The signals are not handled
// asynchronously: every thread blocks them and main waits for them, so that
// the stop runs as ordinary code. Also which jobs the stop cut short, and the
// one line that says what it did.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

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

// Counts the jobs the stop cut short: from begin() on, a job that ends in
// failure ended because its agent was stopped.
class Interruptions final : public JobObserver {
 public:
  // Call before the workers' stop reaches the running jobs.
  void begin() { begun_ = true; }
  bool begun() const { return begun_; }
  std::size_t count() const { return count_; }
  void jobFinished(const Job& job, const Status& outcome, Duration elapsed) override;

 private:
  std::atomic<bool> begun_{false};
  std::atomic<std::size_t> count_{0};
};

// "stopping on SIGTERM: 1 running job interrupted, 2 waiting jobs kept in the
// journal"; without a journal the waiting jobs are "lost".
std::string stopLine(int signal, std::size_t interrupted, std::size_t waiting, bool journal);
