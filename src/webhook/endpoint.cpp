#include "webhook/endpoint.h"

#include <memory>

#include "base/log.h"
#include "base/text.h"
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

HttpResponse refuse(int status, std::string_view message) {
  return plainText(status, message);
}

// What a request sent, as its log line shows it: control characters escaped,
// and cut, since no signature vouches for it yet.
std::string unsigned100(std::string_view text) {
  return escapeControls(text, 100);
}

// How a summons given to the intake is answered, and what vorna_deliveries_total
// counts it as. The 503s make Gitea mark the delivery failed, so that it can be
// replayed; the intake wrote the outcome's log lines.
struct OutcomeAnswer {
  int status;
  const char* refusal;  // the 503's text; none for the others
  const char* counted;
};

OutcomeAnswer outcomeAnswer(IntakeOutcome outcome) {
  switch (outcome) {
    case IntakeOutcome::Queued:
      break;
    case IntakeOutcome::Replay:
      return {200, nullptr, kSkippedReplay};
    case IntakeOutcome::JournalUnavailable:
      return {503, "job journal unavailable", kRefusedJournal};
    case IntakeOutcome::QueueFull:
    case IntakeOutcome::ItemFull:
      return {503, "queue full", kRefusedQueueFull};
    case IntakeOutcome::BudgetSpent:
      return {200, nullptr, kSkippedBudgetSpent};
    case IntakeOutcome::LabelQueued:
      return {200, nullptr, kSkippedLabelQueued};
  }
  return {202, nullptr, "queued"};
}

// The delivery's outcome as vorna_deliveries_total counts it: what the
// answer set, else the status. A 503 that no site set is the body budget's.
std::string deliveryOutcome(int status, const std::string& outcome) {
  if (!outcome.empty()) return outcome;
  if (status == 503) return kRefusedBusy;
  return "refused_" + std::to_string(status);
}

// A command is answered 200 once it is carried out (its effects on Gitea
// are only queued); a sender who may not gets the skip line.
HttpResponse answerCommand(const std::string& eventType, const Judgement& judged, Intake& intake,
                           Metrics* metrics, std::string& outcome) {
  const Command& command = *judged.command;
  if (judged.refusal) {
    logLine(skipLine(eventType, judged.event, *judged.refusal));
    outcome = kSkippedSender;
    if (metrics) metrics->command(commandName(command.Kind), "refused");
    return emptyAnswer(200);
  }
  intake.carryOut(command, judged.event.Sender.Name(), metrics);
  outcome = kCommand;
  return emptyAnswer(200);
}

HttpResponse answer(HttpRequest& req, const std::string& eventType, Intake& intake, const Config& cfg,
                    Metrics* metrics, std::string& outcome) {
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
  if (judged.command) return answerCommand(eventType, judged, intake, metrics, outcome);
  if (judged.summons()) {
    const OutcomeAnswer answered = outcomeAnswer(
        intake.accept(Job{eventType, std::move(judged.event), std::move(*judged.trigger)}, body, signature));
    outcome = answered.counted;
    return answered.refusal ? refuse(answered.status, answered.refusal) : emptyAnswer(answered.status);
  }
  const GiteaEvent& ev = judged.event;
  logLine(skipLine(eventType, ev,
                   judged.refusal ? *judged.refusal : "no vorna trigger; " + skipHint(eventType, ev)));
  outcome = judged.refusal ? kSkippedSender : kSkippedNotSummoned;
  return emptyAnswer(200);
}

}  // namespace

HttpResponse handleWebhook(HttpRequest& req, Intake& intake, const Config& cfg, Metrics* metrics) {
  const std::string eventType = headerOr(req, "X-Gitea-Event", "X-Gogs-Event");
  std::string outcome;
  HttpResponse r = answer(req, eventType, intake, cfg, metrics, outcome);
  if (metrics) metrics->delivery(eventType, deliveryOutcome(r.status, outcome));
  return r;
}

void registerWebhook(Routes& routes, Intake& intake, const Config& cfg, Metrics* metrics) {
  addRoute(routes, kWebhookPath,
           [&intake, cfg, metrics](HttpRequest& req) { return handleWebhook(req, intake, cfg, metrics); });
}

void registerWebhook(Routes& routes, JobQueue& queue, const Config& cfg, const IntakeServices& services) {
  auto intake = std::make_shared<Intake>(
      queue, cfg,
      IntakeParts{.journal = services.journal, .feedback = services.feedback, .budget = services.budget});
  addRoute(routes, kWebhookPath, [intake, cfg, metrics = services.metrics](HttpRequest& req) {
    return handleWebhook(req, *intake, cfg, metrics);
  });
}
