#include "journal_record.h"

#include <ctime>

#include "intake.h"
#include "job_summary.h"
#include "log.h"
#include "status_page.h"

namespace {

// Why a delivery cannot be judged, as the journal's lines say it.
std::string faultText(const Judgement& judged) {
  switch (judged.fault) {
    case DeliveryFault::None:
      break;
    case DeliveryFault::MissingSignature:
    case DeliveryFault::BadSignature:
      return "its signature does not match VORNA_WEBHOOK_SECRET";
    case DeliveryFault::InvalidJSON:
      return "invalid JSON";
    case DeliveryFault::Undecodable:
      return "decode webhook: " + judged.decodeError;
  }
  return {};
}

}  // namespace

JournalJob journalRecord(const Job& job, std::string_view body, std::string_view signature) {
  JournalJob record;
  static_cast<JobSummary&>(record) = summarizeJob(job);
  record.EventType = job.EventType;
  record.Body = std::string(body);
  record.Signature = std::string(signature);
  return record;
}

Result<Job> rebuildJob(const Config& cfg, const JournalEntry& entry) {
  const JournalJob& kept = entry.Job;
  // The agent runs as the service's user and could have written the row.
  Judgement judged = judgeDelivery(cfg, kept.EventType, kept.Body, kept.Signature);
  if (judged.fault != DeliveryFault::None) return makeError(faultText(judged));
  if (!judged.trigger) return makeError("no vorna trigger");
  if (judged.refusal) return makeError(*judged.refusal);
  return Job{kept.EventType, std::move(judged.event), std::move(*judged.trigger), entry.ID};
}

Status verifyEntry(const Config& cfg, const JournalEntry& entry) {
  const JournalJob& kept = entry.Job;
  const Judgement judged = judgeDelivery(cfg, kept.EventType, kept.Body, kept.Signature);
  if (judged.fault != DeliveryFault::None) return makeError(faultText(judged));
  const NamedItem named = namedItem(judged);
  if (named.Repo != kept.Repo || named.Number != kept.Number)
    return makeError("its item is " + kept.Repo + "#" + std::to_string(kept.Number) +
                     ", its delivery names " + named.Repo + "#" + std::to_string(named.Number));
  return okStatus();
}

Status abandonJob(JobJournal& journal, std::int64_t id, WallTime now, std::string_view reason) {
  return journal.abandon({Abandoned{id, std::string(reason)}}, now);
}

std::function<void(std::int64_t commentId)> commentKeeper(JobJournal& journal, std::int64_t id) {
  return [&journal, id](std::int64_t commentId) {
    if (Status s = journal.setCommentId(id, commentId); !s.ok()) logLine("warning: " + s.error().message);
  };
}

JobView journalView(const JournalEntry& entry) {
  JobView v;
  v.Repo = entry.Job.Repo;
  v.Number = entry.Job.Number;
  v.HTMLURL = entry.Job.HTMLURL;
  v.Title = entry.Job.Title;
  v.Branch = entry.Job.Branch;
  v.Reason = entry.Job.Reason;
  v.Summoner = entry.Job.Summoner;
  v.Queued = entry.AcceptedAt;
  v.Started = entry.StartedAt.value_or(WallTime{});
  v.Finished = entry.FinishedAt.value_or(WallTime{});
  if (entry.State != JobState::Waiting && entry.State != JobState::Running)
    v.Outcome = jobStateName(entry.State);
  v.Failure = entry.Failure;
  v.Report = entry.Report;
  return v;
}

std::string localTimeText(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}
