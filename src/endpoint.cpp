#include "endpoint.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "json_validity.h"
#include "log.h"
#include "sender_gate.h"
#include "triggers.h"

std::string hmacSha256Hex(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; i++) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 0xf];
  }
  return out;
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

HttpResponse refuse(int status, std::string_view message, bool close = false) {
  HttpResponse r = plainText(status, message);
  r.close = close;
  return r;
}

}  // namespace

HttpResponse handleWebhook(HttpRequest& req, Worker& worker, const Config& cfg) {
  const std::string eventType = headerOr(req, "X-Gitea-Event", "X-Gogs-Event");
  const HeldLine requestLine(req.method + " " + req.path + " from " + req.peer + " event=" + eventType);
  if (req.method != "POST") return refuse(405, "method not allowed");

  BodyRead read = req.readBody(kMaxBodyBytes);
  // Past a refused or failed read the connection holds an unknown rest of the body.
  if (read.outcome == BodyRead::Outcome::TooLarge) return refuse(413, "request body too large", true);
  if (read.outcome == BodyRead::Outcome::Failed) return refuse(400, read.error, true);
  const std::string& body = read.body;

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
  const std::string who = ev.Sender.Name();
  const SenderVerdict verdict =
      d.trigger ? judgeSender(cfg, eventKind(eventType), ev) : SenderVerdict::Allowed;
  if (d.trigger && verdict == SenderVerdict::Allowed) {
    logLine("[queue] " + eventType + " on " + ev.Repository.FullName + "#" +
            std::to_string(d.trigger->Number) + " \u2014 reason=" + d.trigger->Reason + " (by @" + who + ")");
    // A dropped summons must not look delivered: Gitea marks a 503 as failed, so it can be replayed.
    if (!worker.Enqueue(Job{eventType, std::move(d.event), std::move(*d.trigger)}))
      return refuse(503, "queue full");
    return emptyAnswer(202);
  }
  const std::string why =
      d.trigger ? std::string(refusalText(verdict)) : "no vorna trigger; " + skipHint(eventType, ev);
  logLine("[skip] " + eventType + "(action=" + ev.Action + ") on " + ev.Repository.FullName + " by @" + who +
          " \u2014 " + why);
  return emptyAnswer(200);
}

void registerWebhook(Routes& routes, Worker& worker, const Config& cfg) {
  addRoute(routes, kWebhookPath,
           [&worker, cfg](HttpRequest& req) { return handleWebhook(req, worker, cfg); });
}
