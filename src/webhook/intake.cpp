#include "webhook/intake.h"

#include <openssl/crypto.h>

#include "gitea/json_validity.h"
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
  if (!isValidJSON(body)) {
    j.fault = DeliveryFault::InvalidJSON;
    return j;
  }
  // Permissions are decoded only for the gate, so that without it decoding is as it always was.
  Result<Decision> decided = decideTrigger(eventType, body, DecodeOptions{.permissions = cfg.RequirePush});
  if (!decided.ok()) {
    j.fault = DeliveryFault::Undecodable;
    j.decodeError = decided.error().message;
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
