#include "endpoint.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "feedback.h"
#include "json_validity.h"
#include "log.h"
#include "metrics.h"
#include "sender_gate.h"
#include "text.h"
#include "triggers.h"

std::string hmacSha256Hex(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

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

bool signatureMatches(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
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

// Only queues the call: the answer never waits for Gitea.
void acknowledge(Feedback& feedback, const SummonedItem& s) {
  if (s.commentId != 0) {
    feedback.reactToComment(s.repo, s.number, s.commentId);
  } else {
    feedback.reactToItem(s.repo, s.number);
  }
}

HttpResponse refuse(int status, std::string_view message) {
  return plainText(status, message);
}

// What a request sent, as its log line shows it: control characters escaped,
// and cut, since no signature vouches for it yet.
std::string unsigned100(std::string_view text) {
  return escapeControls(text, 100);
}

// The delivery's outcome as vorna_deliveries_total counts it.
std::string deliveryOutcome(int status) {
  if (status == 202) return "queued";
  if (status == 200) return "skipped";
  return "refused_" + std::to_string(status);
}

HttpResponse answer(HttpRequest& req, const std::string& eventType, JobQueue& queue, const Config& cfg,
                    const IntakeServices& services) {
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
  if (signature.empty()) return refuse(401, "missing signature");
  if (!signatureMatches(signature, hmacSha256Hex(cfg.WebhookSecret, body)))
    return refuse(401, "invalid signature");

  if (!isValidJSON(body)) return refuse(400, "invalid JSON");

  // Permissions are decoded only for the gate, so that without it decoding is as it always was.
  Result<Decision> decided = DecideTrigger(eventType, body, DecodeOptions{.permissions = cfg.RequirePush});
  if (!decided.ok()) {
    logLine("decode webhook: " + decided.error().message);
    return refuse(400, "bad payload");
  }
  Decision& d = decided.value();
  const GiteaEvent& ev = d.event;
  // Values from the delivery, with their control characters escaped for the log.
  const std::string who = escapeControls(ev.Sender.Name());
  const std::string event = escapeControls(eventType), repo = escapeControls(ev.Repository.FullName);
  const SenderVerdict verdict =
      d.trigger ? judgeSender(cfg, eventKind(eventType), ev) : SenderVerdict::Allowed;
  if (d.trigger && verdict == SenderVerdict::Allowed) {
    logLine("[queue] " + event + " on " + repo + "#" + std::to_string(d.trigger->Number) +
            " \u2014 reason=" + d.trigger->Reason + " (by @" + who + ")");
    const SummonedItem summoned = summonedItem(ev, *d.trigger);
    // A dropped summons must not look delivered: Gitea marks a 503 as failed, so it can be replayed.
    if (!queue.Enqueue(Job{eventType, std::move(d.event), std::move(*d.trigger)})) {
      if (services.feedback) services.feedback->reportBusy(summoned.repo, summoned.number, queue.waiting());
      return refuse(503, "queue full");
    }
    if (services.feedback) acknowledge(*services.feedback, summoned);
    return emptyAnswer(202);
  }
  const std::string why =
      d.trigger ? std::string(refusalText(verdict)) : "no vorna trigger; " + skipHint(eventType, ev);
  logLine("[skip] " + event + "(action=" + escapeControls(ev.Action) + ") on " + repo + " by @" + who +
          " \u2014 " + why);
  return emptyAnswer(200);
}

}  // namespace

HttpResponse handleWebhook(HttpRequest& req, JobQueue& queue, const Config& cfg,
                           const IntakeServices& services) {
  const std::string eventType = headerOr(req, "X-Gitea-Event", "X-Gogs-Event");
  HttpResponse r = answer(req, eventType, queue, cfg, services);
  if (services.metrics) services.metrics->delivery(eventType, deliveryOutcome(r.status));
  return r;
}

void registerWebhook(Routes& routes, JobQueue& queue, const Config& cfg, const IntakeServices& services) {
  addRoute(routes, kWebhookPath,
           [&queue, cfg, services](HttpRequest& req) { return handleWebhook(req, queue, cfg, services); });
}
