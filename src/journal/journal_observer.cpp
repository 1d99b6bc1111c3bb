/*
 * Turns a worker's two reports on a job, its start and its end, into the journal's state changes.
 * finished() picks the transition from the outcome's end; both methods skip job number 0, the one
 * NullJournal gives out, and pass a failed write back to the caller.
 */
#include "journal/journal_observer.h"

#include <chrono>

Status JournalObserver::started(const Job& job) {
  if (job.JournalID == 0) return okStatus();
  return journal_.markRunning(job.JournalID, std::chrono::system_clock::now());
}

Status JournalObserver::finished(const Job& job, const JobOutcome& outcome) {
  if (job.JournalID == 0) return okStatus();
  const WallTime now = std::chrono::system_clock::now();
  // Null when the run left no report; otherwise it points into outcome, so it holds only during
  // this call.
  const AgentReport* report = outcome.report ? &*outcome.report : nullptr;
  // Before its end, so that the end is the last of the job's writes.
  if (!outcome.repoConfigBlob.empty() || outcome.resumedFrom != 0 || !outcome.savedBranch.empty())
    if (Status kept = journal_.setRunFacts(
            job.JournalID, RunFacts{outcome.repoConfigBlob, outcome.resumedFrom, outcome.savedBranch});
        !kept.ok())
      return kept;
  switch (outcome.end) {
    case JobEnd::Done:
      return journal_.markDone(job.JournalID, now, outcome.elapsed, report);
    case JobEnd::Interrupted:
      return journal_.markInterrupted(job.JournalID, now, outcome.elapsed, report);
    case JobEnd::Stopped:
      return journal_.markStopped(job.JournalID, now, outcome.elapsed, outcome.stoppedBy, report);
    case JobEnd::Failed:
      break;
  }
  return journal_.markFailed(job.JournalID, now, outcome.elapsed, outcome.failure, report);
}
