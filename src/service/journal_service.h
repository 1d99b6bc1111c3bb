// The job journal as the service runs it: opened and recovered at start-up,
// before anything listens, and pruned then and once a day. Owned by main.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/periodic_task.h"
#include "jobs/job_queue.h"
#include "journal/journal.h"
#include "journal/journal_observer.h"
#include "settings/config.h"

class JournalService {
 public:
  static constexpr std::chrono::hours kPruneEvery{24};
  // Told about each waiting job rebuilt at start-up, just before it is queued
  // again, with the number of jobs queued again before it (its tracking
  // comment is attached and told here).
  using ResumeHook =
      std::function<void(Job& job, const JournalEntry& entry, std::size_t ahead, Journal& journal)>;

  // Opens the journal in cfg.StateDir and prunes it; marks the jobs that were
  // running interrupted and queues the waiting ones again, in their order,
  // each rebuilt from its delivery under today's settings. A waiting job that
  // may no longer run, or whose body another job holds (a replay), is marked
  // failed; all of them in one transaction. Logs "job journal PATH: N jobs
  // resumed, M interrupted", then a line for each job interrupted and one
  // summary of those not resumed. Any failure of the journal is the error;
  // main ends the process on it. The queue must outlive the object.
  static Result<std::unique_ptr<JournalService>> start(const Config& cfg, JobQueue& queue,
                                                       const ResumeHook& resuming = {});
  // Ends the daily pruning; the journal closes.
  ~JournalService();
  JournalService(const JournalService&) = delete;
  JournalService& operator=(const JournalService&) = delete;

  Journal& journal() { return *journal_; }
  // The jobs start() found running, now interrupted, whose rows verify
  // against their deliveries: those to report on Gitea.
  const std::vector<JournalEntry>& interruptedAtStart() const { return interrupted_; }
  // Keeps the jobs' lives: to give the workers.
  JobRecord& record() { return observer_; }

 private:
  JournalService(std::unique_ptr<Journal> journal, std::vector<JournalEntry> interrupted);

  std::unique_ptr<Journal> journal_;
  std::vector<JournalEntry> interrupted_;
  JournalObserver observer_;
  std::optional<PeriodicTask> pruner_;  // last: stopped and joined before the members above go
};
