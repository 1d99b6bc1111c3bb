// The job journal as the service runs it: opened and recovered at start-up,
// before anything listens, and pruned then and once a day. Owned by main.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/periodic_task.h"
#include "journal/journal.h"
#include "journal/journal_observer.h"
#include "settings/config.h"

class Intake;

class JournalService {
 public:
  static constexpr std::chrono::hours kPruneEvery{24};

  // Opens the journal in cfg.StateDir and prunes it; marks the jobs that were
  // running interrupted. Any failure of the journal is the error; main ends
  // the process on it. Logs nothing: resume() tells all.
  static Result<std::unique_ptr<JournalService>> open(const Config& cfg);
  // Once, after open(): queues the waiting jobs again through `intake` (whose
  // journal is this one), in their order, each rebuilt from its delivery under
  // today's settings. A waiting job that may no longer run, or whose body
  // another job holds (a replay), is marked failed; all of them in one
  // transaction. Logs "job journal PATH: N jobs resumed, M interrupted", then
  // a line for each job interrupted and one summary of those not resumed.
  // Any failure of the journal is the error.
  Status resume(const Config& cfg, Intake& intake);
  // Ends the daily pruning; the journal closes.
  ~JournalService();
  JournalService(const JournalService&) = delete;
  JournalService& operator=(const JournalService&) = delete;

  Journal& journal() { return *journal_; }
  // The jobs open() found running, now interrupted, whose rows verify
  // against their deliveries: those to report on Gitea.
  const std::vector<JournalEntry>& interruptedAtStart() const { return interrupted_; }
  // Keeps the jobs' lives: to give the workers.
  JobRecord& record() { return observer_; }

 private:
  // What open() found, for resume() to queue and tell.
  struct Opening {
    WallTime now;
    std::size_t pruned = 0;
    Recovery recovered;
    std::vector<std::string> interruptedLines;
  };
  JournalService(std::unique_ptr<Journal> journal, Opening opening, std::vector<JournalEntry> interrupted);

  std::unique_ptr<Journal> journal_;
  std::optional<Opening> opening_;  // until resume()
  std::vector<JournalEntry> interrupted_;
  JournalObserver observer_;
  std::optional<PeriodicTask> pruner_;  // last: stopped and joined before the members above go
};
