#include "webhook/endpoint.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "feedback/feedback.h"
#include "journal/journal.h"
#include "journal/journal_record.h"
#include "operator/daily_budget.h"
#include "operator/metrics.h"
#include "webhook/commands.h"
#include "webhook/triggers.h"

std::string excerpt(std::string_view body) {
  std::string_view trimmed = trimSpace(body);
  // Counts bytes: the cut may split a character, which the quoted form then
  // shows. Line feeds become blanks byte for byte, so cutting first is the same.
  const bool cut = trimmed.size() > 120;
  std::string text(cut ? trimmed.substr(0, 120) : trimmed);
  for (char& c : text)
    if (c == '\n') c = ' ';
  if (cut) text += "\u2026";
  return text;
}

std::string skipHint(std::string_view eventType, const GiteaEvent& event) {
  switch (eventKind(eventType)) {
    case EventKind::Issue:
      if (event.Issue) return "issue=" + quote(excerpt(event.Issue->Body));
      break;
    case EventKind::PullRequest:
      if (event.PullRequest) return "pr=" + quote(excerpt(event.PullRequest->Body));
      break;
    case EventKind::Comment:
      if (event.Comment) return "comment=" + quote(excerpt(event.Comment->Body));
      break;
    case EventKind::Review:
      if (event.Review) return "review=" + quote(excerpt(event.Review->Body));
      break;
    case EventKind::ReviewVerdict:
      if (event.Review) return "review=" + quote(excerpt(event.Review->Content));
      break;
    case EventKind::Other:
      break;
  }
  return "(no body)";
}

namespace {

// The first non-empty value of the two headers.
std::string headerOr(const HttpRequest& req, std::string_view name, std::string_view fallback) {
  std::string v = req.header(name);
  return v.empty() ? req.header(fallback) : v;
}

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
                 JobQueue& queue, const Config& cfg) {
  std::size_t ahead = 0;
  if (tracking)
    ahead = queue
                .jobsAhead([&](const Job& j) { return j.Tracking == tracking; },
                           static_cast<std::size_t>(std::max(cfg.WorkerCount, 1)))
                .value_or(0);
  feedback.acknowledge(s.repo, s.number, s.commentId, tracking, ahead);
}

HttpResponse refuse(int status, std::string_view message) {
  return plainText(status, message);
}

// What a request sent, as its log line shows it: control characters escaped,
// and cut, since no signature vouches for it yet.
std::string unsigned100(std::string_view text) {
  return escapeControls(text, 100);
}

// "[queue] EVENT on OWNER/REPO#N — reason=REASON (by @LOGIN)", values from the delivery escaped.
std::string queueLine(const Job& job) {
  return "[queue] " + escapeControls(job.EventType) + " on " + escapeControls(job.Event.Repository.FullName) +
         "#" + std::to_string(job.Trigger.Number) + " \u2014 reason=" + job.Trigger.Reason + " (by @" +
         escapeControls(job.Event.Sender.Name()) + ")";
}

// "[skip] EVENT(action=ACTION) on OWNER/REPO by @LOGIN — WHY", values from the delivery escaped.
std::string skipLine(std::string_view eventType, const GiteaEvent& ev, std::string_view why) {
  return "[skip] " + escapeControls(eventType) + "(action=" + escapeControls(ev.Action) + ") on " +
         escapeControls(ev.Repository.FullName) + " by @" + escapeControls(ev.Sender.Name()) + " \u2014 " +
         std::string(why);
}

// The 202 is a promise: the job is in the journal before it is answered, and
// a body accepted before is not queued again (without a journal, one that
// keeps nothing accepts every summons and the queue's bound alone applies).
// `outcome` is set to what the metrics count a skip or a refusal as.
HttpResponse recordAndQueue(JobJournal& journal, JobQueue& queue, Job job, const std::string& body,
                            const std::string& signature, Feedback* feedback, const Config& cfg,
                            std::string& outcome) {
  const JournalJob record = journalRecord(job, body, signature);
  const std::string digest = bodyDigest(body);
  const SummonedItem summoned = summonedItem(job.Event, job.Trigger);
  // From the journal's write to the queue one delivery at a time: the queue
  // then holds the jobs in the journal's order, the order a restart resumes.
  static std::mutex order;
  std::lock_guard lock(order);
  Result<Acceptance> accepted = journal.accept(record, digest, std::chrono::system_clock::now());
  if (accepted.ok() && accepted->Outcome == AcceptOutcome::Replay) {
    logLine(skipLine(job.EventType, job.Event,
                     "already accepted at " + localTimeText(accepted->AcceptedAt) + " (a replay)"));
    outcome = kSkippedReplay;
    return emptyAnswer(200);
  }
  logLine(queueLine(job));
  if (!accepted.ok()) {
    // Refused, so that Gitea marks the delivery failed and it can be replayed.
    logLine("[queue] NOT RECORDED \u2014 refusing " + escapeControls(job.EventType) + " on " +
            escapeControls(summoned.repo) + "#" + std::to_string(summoned.number) + ": " +
            accepted.error().message);
    outcome = kRefusedJournal;
    return refuse(503, "job journal unavailable");
  }
  if (accepted->Outcome == AcceptOutcome::Full || accepted->Outcome == AcceptOutcome::ItemFull) {
    // The line the queue itself writes when it is full.
    const bool item = accepted->Outcome == AcceptOutcome::ItemFull;
    logLine(queueFullLine(job, item ? Journal::kItemCapacity : 0));
    if (feedback)
      feedback->reportBusy(summoned.repo, summoned.number,
                           item ? Journal::kItemCapacity : Journal::kCapacity);
    outcome = kRefusedQueueFull;
    return refuse(503, "queue full");
  }
  const std::int64_t id = job.JournalID = accepted->ID;
  // Kept with the job (in a journal that keeps anything), so that a restart
  // edits the same comment.
  attachTracking(feedback, job, id != 0 ? commentKeeper(journal, id) : nullptr);
  const std::shared_ptr<TrackingComment> tracking = job.Tracking;
  if (Admission queued = queue.enqueue(std::move(job)); !queued) {
    // The journal counts at least the jobs the queue holds, so this is not
    // expected; should it happen, no restart may run what was refused.
    if (Status s = abandonJob(journal, id, std::chrono::system_clock::now(), "queue full"); !s.ok())
      logLine("warning: " + s.error().message);
    if (feedback) feedback->reportBusy(summoned.repo, summoned.number, queued.waiting);
    outcome = kRefusedQueueFull;
    return refuse(503, "queue full");
  }
  if (feedback) acknowledge(*feedback, summoned, tracking, queue, cfg);
  return emptyAnswer(202);
}

// Jobs already waiting or running go on; the summoner hears why nothing
// happens, once a day per item.
void refuseOverBudget(DailyBudget& budget, Feedback* feedback, const SummonedItem& summoned) {
  if (feedback)
    feedback->reportBudgetSpent(summoned.repo, summoned.number, budgetText(budget.budgetUsd()),
                                budget.today());
}

// The delivery's outcome as vorna_deliveries_total counts it: what the
// answer set, else the status. A 503 that no site set is the body budget's.
std::string deliveryOutcome(int status, const std::string& outcome) {
  if (!outcome.empty()) return outcome;
  if (status == 202) return "queued";
  if (status == 503) return kRefusedBusy;
  return "refused_" + std::to_string(status);
}

// A command is answered 200 once it is carried out (its effects on Gitea
// are only queued); a sender who may not gets the skip line.
HttpResponse answerCommand(const std::string& eventType, const Judgement& judged, JobQueue& queue,
                           const IntakeServices& services, std::string& outcome) {
  const Command& command = *judged.command;
  if (judged.refusal) {
    logLine(skipLine(eventType, judged.event, *judged.refusal));
    outcome = kSkippedSender;
    if (services.metrics) services.metrics->command(commandName(command.Kind), "refused");
    return emptyAnswer(200);
  }
  CommandServices carry{&queue, services.journal ? services.journal : &NullJournal::instance(), services.feedback,
                        services.metrics};
  if (command.Kind == CommandKind::Stop) carryOutStop(command, judged.event.Sender.Name(), carry);
  outcome = kCommand;
  return emptyAnswer(200);
}

HttpResponse answer(HttpRequest& req, const std::string& eventType, JobQueue& queue, const Config& cfg,
                    const IntakeServices& services, std::string& outcome) {
  const HeldLine requestLine(unsigned100(req.method) + " " + unsigned100(req.path) + " from " + req.peer +
                             " event=" + unsigned100(eventType));
  if (req.method != "POST") {
    HttpResponse r = refuse(405, "method not allowed");
    r.headers.emplace_back("Allow", "POST");
    return r;
  }

  Result<std::string> read = req.readBody(kMaxBodyBytes);
  if (!read.ok()) return bodyRefusal(read.error());
  const std::string& body = read.value();

  const std::string signature = headerOr(req, "X-Gitea-Signature", "X-Gogs-Signature");
  Judgement judged = judgeDelivery(cfg, eventType, body, signature);
  switch (judged.fault) {
    case DeliveryFault::None:
      break;
    case DeliveryFault::MissingSignature:
      return refuse(401, "missing signature");
    case DeliveryFault::BadSignature:
      return refuse(401, "invalid signature");
    case DeliveryFault::InvalidJSON:
      return refuse(400, "invalid JSON");
    case DeliveryFault::Undecodable:
      logLine("decode webhook: " + judged.decodeError);
      return refuse(400, "bad payload");
  }
  if (judged.command) return answerCommand(eventType, judged, queue, services, outcome);
  if (judged.summons() && services.budget) {
    if (const std::optional<std::string> spent = services.budget->refusal()) {
      logLine(skipLine(eventType, judged.event, *spent));
      refuseOverBudget(*services.budget, services.feedback, summonedItem(judged.event, *judged.trigger));
      return emptyAnswer(200);
    }
  }
  if (judged.summons()) {
    Job job{eventType, std::move(judged.event), std::move(*judged.trigger)};
    JobJournal& journal = services.journal ? *services.journal : NullJournal::instance();
    return recordAndQueue(journal, queue, std::move(job), body, signature, services.feedback, cfg, outcome);
  }
  const GiteaEvent& ev = judged.event;
  logLine(skipLine(eventType, ev,
                   judged.refusal ? *judged.refusal : "no vorna trigger; " + skipHint(eventType, ev)));
  outcome = judged.refusal ? kSkippedSender : kSkippedNotSummoned;
  return emptyAnswer(200);
}

}  // namespace

HttpResponse handleWebhook(HttpRequest& req, JobQueue& queue, const Config& cfg,
                           const IntakeServices& services) {
  const std::string eventType = headerOr(req, "X-Gitea-Event", "X-Gogs-Event");
  std::string outcome;
  HttpResponse r = answer(req, eventType, queue, cfg, services, outcome);
  if (services.metrics) services.metrics->delivery(eventType, deliveryOutcome(r.status, outcome));
  return r;
}

void registerWebhook(Routes& routes, JobQueue& queue, const Config& cfg, const IntakeServices& services) {
  addRoute(routes, kWebhookPath,
           [&queue, cfg, services](HttpRequest& req) { return handleWebhook(req, queue, cfg, services); });
}
