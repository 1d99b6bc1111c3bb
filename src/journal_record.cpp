#include "journal_record.h"

#include <ctime>

#include "endpoint.h"
#include "json_validity.h"
#include "log.h"
#include "status_page.h"
#include "triggers.h"

JournalJob journalRecord(const Job& job, std::string_view body, std::string_view signature) {
  // What the status page shows of a job, so that a job reads the same from the journal.
  const JobView view = jobView(job);
  JournalJob record;
  record.EventType = job.EventType;
  record.Body = std::string(body);
  record.Signature = std::string(signature);
  record.Repo = view.Repo;
  record.Number = view.Number;
  record.Reason = view.Reason;
  record.Summoner = view.Summoner;
  record.Title = view.Title;
  record.Branch = view.Branch;
  record.HTMLURL = view.HTMLURL;
  return record;
}

Result<Job> rebuildJob(const Config& cfg, const JournalEntry& entry) {
  const JournalJob& kept = entry.Job;
  // The agent runs as the service's user and could have written the row.
  if (!signatureValid(cfg.WebhookSecret, kept.Body, kept.Signature))
    return makeError("its signature does not match VORNA_WEBHOOK_SECRET");
  if (!isValidJSON(kept.Body)) return makeError("invalid JSON");
  // Decoded as the endpoint decodes it: permissions only for the push gate.
  Result<Decision> decided =
      DecideTrigger(kept.EventType, kept.Body, DecodeOptions{.permissions = cfg.RequirePush});
  if (!decided.ok()) return makeError("decode webhook: " + decided.error().message);
  Decision& d = decided.value();
  if (!d.trigger) return makeError("no vorna trigger");
  if (std::optional<std::string> refusal = summonRefusal(cfg, kept.EventType, d.event))
    return makeError(*refusal);
  return Job{kept.EventType, std::move(d.event), std::move(*d.trigger), entry.ID};
}

Status abandonJob(Journal& journal, std::int64_t id, WallTime now, std::string_view reason) {
  if (Status s = journal.markRunning(id, now); !s.ok()) return s;
  return journal.markFailed(id, now, Duration{0}, reason);
}

std::function<void(std::int64_t commentId)> commentKeeper(Journal& journal, std::int64_t id) {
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
