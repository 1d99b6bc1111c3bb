#include "webhook/intake.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "feedback/feedback.h"
#include "feedback/feedback_observer.h"
#include "gitea/json_validity.h"
#include "journal/journal_record.h"
#include "operator/daily_budget.h"
#include "webhook/sender_gate.h"
#include "webhook/triggers.h"

bool signatureValid(std::string_view secret, std::string_view body, std::string_view signature) {
  const std::string expected = hmacSha256Hex(secret, body);
  return signature.size() == expected.size() &&
         CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0;
}

std::optional<std::string> summonRefusal(const Config& cfg, std::string_view eventType,
                                         const GiteaEvent& event) {
  const SenderVerdict verdict = judgeSender(cfg, eventKind(eventType), event);
  if (verdict == SenderVerdict::Allowed) return std::nullopt;
  return std::string(refusalText(verdict));
}

Judgement judgeDelivery(const Config& cfg, std::string_view eventType, std::string_view body,
                        std::string_view signature) {
  Judgement j;
  if (signature.empty()) {
    j.fault = DeliveryFault::MissingSignature;
    return j;
  }
  if (!signatureValid(cfg.WebhookSecret, body, signature)) {
    j.fault = DeliveryFault::BadSignature;
    return j;
  }
  // Permissions are decoded only for the gate, so that without it decoding is as it always was.
  Result<Decision> decided =
      decideTrigger(eventType, body, DecodeOptions{.permissions = cfg.RequirePush}, cfg.TriggerLabel);
  if (!decided.ok()) {
    // One pass for a good body: the decoder's parser is the validity test's,
    // with its options, so a body it read whole is JSON. Only a failure is
    // parsed again, to say which it is: the decoder stops at the first value
    // of the wrong type, which says nothing of the text after it.
    if (!isValidJSON(body)) {
      j.fault = DeliveryFault::InvalidJSON;
    } else {
      j.fault = DeliveryFault::Undecodable;
      j.decodeError = decided.error().message;
    }
    return j;
  }
  j.event = std::move(decided.value().event);
  j.trigger = std::move(decided.value().trigger);
  // Decided before the summons rules: a command on vorna's own pull request is never also a reply.
  if (cfg.Commands) j.command = commandOf(eventKind(eventType), j.event);
  if (j.command) j.trigger.reset();
  if (j.trigger || j.command) j.refusal = summonRefusal(cfg, eventType, j.event);
  return j;
}

NamedItem namedItem(const Judgement& judged) {
  NamedItem item{judged.event.Repository.FullName, 0};
  if (judged.trigger) {
    item.Number = judged.trigger->Number;
  } else if (judged.event.PullRequest) {
    item.Number = judged.event.PullRequest->Number;
  } else if (judged.event.Issue) {
    item.Number = judged.event.Issue->Number;
  }
  return item;
}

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

std::string skipLine(std::string_view eventType, const GiteaEvent& ev, std::string_view why) {
  return "[skip] " + escapeControls(eventType) + "(action=" + escapeControls(ev.Action) + ") on " +
         escapeControls(ev.Repository.FullName) + " by @" + escapeControls(ev.Sender.Name()) + " \u2014 " +
         std::string(why);
}

namespace {

// What summoned vorna, kept for the answer on Gitea once the job is queued.
struct SummonedItem {
  std::string repo;
  std::int64_t number = 0;
  std::int64_t commentId = 0;  // a comment trigger's comment; 0 otherwise
};

SummonedItem summonedItem(const GiteaEvent& ev, const Trigger& trigger) {
  SummonedItem s{ev.Repository.FullName, trigger.Number, 0};
  const bool byComment = trigger.Source == "issue_comment" || trigger.Source == "pull_request_comment";
  if (byComment && ev.Comment) s.commentId = ev.Comment->ID;
  return s;
}

// The job's tracking comment, attached before the job is queued so that its
// worker finds it (none without progress comments); `created` is told its id.
void attachTracking(Feedback* feedback, Job& job, std::function<void(std::int64_t)> created = {}) {
  if (feedback)
    job.Tracking = feedback->tracking(job.Event.Repository.FullName, job.Trigger.Number, trackingIntro(job),
                                      0, std::move(created));
}

// Only queues the calls: the answer never waits for Gitea.
void acknowledge(Feedback& feedback, const SummonedItem& s, const std::shared_ptr<TrackingComment>& tracking,
                 JobQueue& queue, std::size_t workers) {
  std::size_t ahead = 0;
  if (tracking)
    ahead = queue.jobsAhead([&](const Job& j) { return j.Tracking == tracking; }, workers).value_or(0);
  feedback.acknowledge(s.repo, s.number, s.commentId, tracking, ahead);
}

// "[queue] EVENT on OWNER/REPO#N — reason=REASON (by @LOGIN)", values from the delivery escaped.
std::string queueLine(const Job& job) {
  return "[queue] " + escapeControls(job.EventType) + " on " + escapeControls(job.Event.Repository.FullName) +
         "#" + std::to_string(job.Trigger.Number) + " \u2014 reason=" + job.Trigger.Reason + " (by @" +
         escapeControls(job.Event.Sender.Name()) + ")";
}

}  // namespace

Intake::Intake(JobQueue& queue, const Config& cfg, IntakeParts parts)
    : cfg_(cfg),
      queue_(queue),
      journal_(parts.journal ? *parts.journal : NullJournal::instance()),
      feedback_(parts.feedback),
      budget_(parts.budget),
      accepted_(std::move(parts.accepted)),
      workers_(static_cast<std::size_t>(std::max(cfg.WorkerCount, 1))) {}

IntakeOutcome Intake::accept(Job job, const std::string& body, const std::string& signature,
                             std::int64_t* queuedId) {
  const SummonedItem summoned = summonedItem(job.Event, job.Trigger);
  if (budget_) {
    // Jobs already waiting or running go on; the summoner hears why nothing
    // happens, once a day per item.
    if (const std::optional<std::string> spent = budget_->refusal()) {
      logLine(skipLine(job.EventType, job.Event, *spent));
      if (feedback_)
        feedback_->reportBudgetSpent(summoned.repo, summoned.number, budgetText(budget_->budgetUsd()),
                                     budget_->today());
      return IntakeOutcome::BudgetSpent;
    }
  }
  const JournalJob record = journalRecord(job, body, signature);
  const std::string digest = bodyDigest(body);
  std::lock_guard lock(order_);
  // Every label change while the label is on carries it: one job for its application.
  if (job.Trigger.Reason == "labeled" && queue_.holds(jobItem(job), "labeled")) {
    logLine(skipLine(job.EventType, job.Event, "a labeled job is already queued"));
    return IntakeOutcome::LabelQueued;
  }
  const std::int64_t labelId = job.Trigger.LabelID;
  Result<Acceptance> accepted = journal_.accept(record, digest, std::chrono::system_clock::now());
  if (accepted.ok() && accepted->Outcome == AcceptOutcome::Replay) {
    logLine(skipLine(job.EventType, job.Event,
                     "already accepted at " + localTimeText(accepted->AcceptedAt) + " (a replay)"));
    return IntakeOutcome::Replay;
  }
  logLine(queueLine(job));
  if (!accepted.ok()) {
    // Refused, so that Gitea marks the delivery failed and it can be replayed.
    logLine("[queue] NOT RECORDED \u2014 refusing " + escapeControls(job.EventType) + " on " +
            escapeControls(summoned.repo) + "#" + std::to_string(summoned.number) + ": " +
            accepted.error().message);
    return IntakeOutcome::JournalUnavailable;
  }
  if (accepted->Outcome == AcceptOutcome::Full || accepted->Outcome == AcceptOutcome::ItemFull) {
    // The line the queue itself writes when it is full.
    const bool item = accepted->Outcome == AcceptOutcome::ItemFull;
    logLine(queueFullLine(job, item ? Journal::kItemCapacity : 0));
    if (feedback_)
      feedback_->reportBusy(summoned.repo, summoned.number,
                            item ? Journal::kItemCapacity : Journal::kCapacity);
    return item ? IntakeOutcome::ItemFull : IntakeOutcome::QueueFull;
  }
  const std::int64_t id = job.JournalID = accepted->ID;
  // Kept with the job (in a journal that keeps anything), so that a restart
  // edits the same comment.
  attachTracking(feedback_, job, id != 0 ? commentKeeper(journal_, id) : nullptr);
  const std::shared_ptr<TrackingComment> tracking = job.Tracking;
  if (queuedId) *queuedId = id;
  // Off again, so that putting it on again is the next summons.
  if (feedback_ && labelId != 0) feedback_->removeLabel(summoned.repo, summoned.number, labelId);
  if (journal_.shared()) {
    // The journal is the queue: whichever instance has a worker free claims it.
    if (accepted_) accepted_(std::move(job));
    if (feedback_) feedback_->acknowledge(summoned.repo, summoned.number, summoned.commentId, tracking, 0);
    return IntakeOutcome::Queued;
  }
  if (Admission queued = queue_.enqueue(std::move(job)); !queued) {
    // The journal counts at least the jobs the queue holds, so this is not
    // expected; should it happen, no restart may run what was refused.
    if (Status s = abandonJob(journal_, id, std::chrono::system_clock::now(), "queue full"); !s.ok())
      logLine("warning: " + s.error().message);
    if (feedback_) feedback_->reportBusy(summoned.repo, summoned.number, queued.waiting);
    return queued.itemFull ? IntakeOutcome::ItemFull : IntakeOutcome::QueueFull;
  }
  if (feedback_) acknowledge(*feedback_, summoned, tracking, queue_, workers_);
  return IntakeOutcome::Queued;
}

bool Intake::resume(Job job, const JournalEntry& entry, std::size_t ahead) {
  std::lock_guard lock(order_);
  // Past the bound the queue's own FULL line, one per row, is left out: the
  // caller says it once for all.
  if (queue_.waiting() >= JobQueue::kCapacity) return false;
  if (feedback_ && feedback_->tracks())
    trackResumed(*feedback_, job, entry.CommentID, ahead, commentKeeper(journal_, entry.ID));
  return static_cast<bool>(queue_.enqueue(std::move(job)));
}

void Intake::carryOut(const Command& command, const std::string& sender, Metrics* metrics) {
  if (command.Kind == CommandKind::Retry) {
    retry(command, sender, metrics);
    return;
  }
  // In the journal's order: a summons accepted before the command is among what it finds.
  std::lock_guard lock(order_);
  carryOutStop(command, sender, CommandServices{&queue_, &journal_, feedback_, metrics});
}

void Intake::retry(const Command& command, const std::string& sender, Metrics* metrics) {
  const CommandServices services{&queue_, &journal_, feedback_, metrics};
  Result<std::optional<JournalEntry>> found = journal_.lastRetryable(command.Repo, command.Number);
  if (!found.ok()) logLine("warning: " + found.error().message);
  if (!found.ok() || !found.value()) {
    answerCommand(command, sender, services, "nothing to retry", "nothing");
    return;
  }
  const JournalEntry& earlier = *found.value();
  const std::string earlierText = "job " + std::to_string(earlier.ID);
  // Judged again as a resumed row is: today's secret, the trigger rules, the
  // summoner's rights as the delivery showed them.
  Result<Job> rebuilt = rebuildJob(cfg_, earlier);
  if (!rebuilt.ok()) {
    answerCommand(command, sender, services, earlierText + " cannot run again: " + rebuilt.error().message,
                  "refused");
    return;
  }
  Job job = std::move(rebuilt).value();
  job.JournalID = 0;
  job.Trigger.Reason = "retry";
  job.RetryOf = earlier.ID;
  job.RetryNote = retryNote(earlier, cfg_);
  std::int64_t id = 0;
  const IntakeOutcome outcome = accept(std::move(job), earlier.Job.Body, earlier.Job.Signature, &id);
  const std::string what = "a retry of " + earlierText + " (" + jobStateName(earlier.State) + ")";
  if (outcome != IntakeOutcome::Queued) {
    answerCommand(command, sender, services, what + " not queued", "refused");
    return;
  }
  answerCommand(command, sender, services,
                (id != 0 ? "job " + std::to_string(id) : std::string("a job")) + " queued, " + what,
                "queued");
}
