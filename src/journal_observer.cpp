#include "journal_observer.h"

#include <chrono>

#include "log.h"

namespace {

void warnUnless(const Status& written) {
  if (!written.ok()) logLine("warning: " + written.error().message);
}

}  // namespace

void JournalObserver::jobStarted(const Job& job) {
  if (job.JournalID == 0) return;
  warnUnless(journal_.markRunning(job.JournalID, std::chrono::system_clock::now()));
}

void JournalObserver::jobFinished(const Job& job, const Status& outcome, Duration elapsed) {
  if (job.JournalID == 0) return;
  const WallTime now = std::chrono::system_clock::now();
  if (outcome.ok()) {
    warnUnless(journal_.markDone(job.JournalID, now, elapsed));
  } else if (stop_.begun()) {
    warnUnless(journal_.markInterrupted(job.JournalID, now, elapsed));
  } else {
    warnUnless(journal_.markFailed(job.JournalID, now, elapsed, outcome.error().message));
  }
}
