/*
 * Builds the journal's record of a job and wraps two journal calls for callers that handle one job
 * at a time.
 */
#include "journal/journal_record.h"

#include "base/log.h"
#include "journal/job_summary.h"

JournalJob journalRecord(const Job& job, std::string_view body, std::string_view signature) {
  JournalJob record;
  // Assigns just the JobSummary base; the fields JournalJob adds are filled one by one below.
  static_cast<JobSummary&>(record) = summarizeJob(job);
  record.EventType = job.EventType;
  record.Body = std::string(body);
  record.Signature = std::string(signature);
  record.RetryOf = job.RetryOf;
  return record;
}

Status abandonJob(JobJournal& journal, std::int64_t id, WallTime now, std::string_view reason) {
  return journal.abandon({Abandoned{id, std::string(reason)}}, now);
}

std::function<void(std::int64_t commentId)> commentKeeper(JobJournal& journal, std::int64_t id) {
  return [&journal, id](std::int64_t commentId) {
    if (Status s = journal.setCommentId(id, commentId); !s.ok()) logLine("warning: " + s.error().message);
  };
}
