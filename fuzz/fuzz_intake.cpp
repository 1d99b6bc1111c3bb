// The one-pass intake against the way it was judged before, on any bytes:
// the HMAC from the fetched-once algorithm against OpenSSL's one-shot call,
// the mention test around each candidate against the expression over the
// whole text, and judgeDelivery (decode first, the validity test only to word
// a failure) against the validity test followed by the decoder. The endpoint's
// answer and log lines follow from the judgement alone (its fault, the
// decoder's message, the trigger, the refusal and the event), so an equal
// judgement is an equal answer.
//
// The first byte picks the event type (low three bits), the push gate (bit 3,
// which decodes repository.permissions), spoils the signature (bit 4: a
// wrong one, bit 5: none) and turns the commands off (bit 6); the rest is the body.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/text.h"
#include "gitea/json_validity.h"
#include "webhook/commands.h"
#include "webhook/endpoint.h"
#include "webhook/intake.h"
#include "webhook/triggers.h"

namespace {

const std::string kSecret = "fuzz";

std::string oneShotHmac(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

bool wholeTextMention(std::string_view text) {
  static const RE2 mention("(?i)(^|[^a-z0-9_])@vorna\\b");
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), mention);
}

// The judgement as it was made before: the validity test, then the decoder.
Judgement twoPassJudgement(const Config& cfg, std::string_view eventType, std::string_view body,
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
  Result<Decision> decided = decideTrigger(eventType, body, DecodeOptions{.permissions = cfg.RequirePush});
  if (!decided.ok()) {
    j.fault = DeliveryFault::Undecodable;
    j.decodeError = decided.error().message;
    return j;
  }
  j.event = std::move(decided.value().event);
  j.trigger = std::move(decided.value().trigger);
  if (cfg.Commands) j.command = commandOf(eventKind(eventType), j.event);
  if (j.command) j.trigger.reset();
  if (j.trigger || j.command) j.refusal = summonRefusal(cfg, eventType, j.event);
  return j;
}

bool sameCommand(const Command& a, const Command& b) {
  return a.Kind == b.Kind && a.Word == b.Word && a.Repo == b.Repo && a.Number == b.Number &&
         a.CommentID == b.CommentID;
}

bool sameTrigger(const Trigger& a, const Trigger& b) {
  return a.Reason == b.Reason && a.Source == b.Source && a.Body == b.Body && a.Number == b.Number &&
         a.IsPR == b.IsPR && a.BranchHint == b.BranchHint && a.HTMLURL == b.HTMLURL;
}

// What of the event the answer, the log lines and a job read.
std::string eventSummary(std::string_view eventType, const GiteaEvent& ev) {
  const NamedItem item = namedItem(Judgement{.event = ev});
  std::string s = ev.Action + "\n" + ev.Sender.Login + "\n" + ev.Sender.Username + "\n" +
                  std::to_string(ev.Sender.ID) + "\n" + ev.Repository.FullName + "\n" + ev.Repository.SSHURL +
                  "\n" + ev.Repository.DefaultBranch + "\n" + item.Repo + "#" + std::to_string(item.Number) +
                  "\n" + skipHint(eventType, ev) + "\n" + skipLine(eventType, ev, "x");
  if (ev.Repository.Permissions) {
    const Permission& p = *ev.Repository.Permissions;
    for (const auto& f : {p.Admin, p.Push, p.Pull}) s += f ? (*f ? "1" : "0") : "-";
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kEvents[] = {"issues",
                                        "pull_request",
                                        "issue_comment",
                                        "pull_request_review",
                                        "pull_request_approved",
                                        "pull_request_rejected",
                                        "pull_request_comment",
                                        "push"};
  if (size == 0) return 0;
  const std::string_view eventType = kEvents[data[0] % 8];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string mac = hmacSha256Hex(kSecret, body);
  if (mac != oneShotHmac(kSecret, body)) std::abort();
  if (mentionsVorna(body) != wholeTextMention(body)) std::abort();

  Config cfg;
  cfg.WebhookSecret = kSecret;
  cfg.RequirePush = (data[0] & 8) != 0;
  cfg.Commands = (data[0] & 64) == 0;
  std::string signature = mac;
  if (data[0] & 16) signature[0] = signature[0] == '0' ? '1' : '0';
  if (data[0] & 32) signature.clear();

  const Judgement now = judgeDelivery(cfg, eventType, body, signature);
  const Judgement before = twoPassJudgement(cfg, eventType, body, signature);
  if (now.fault != before.fault || now.decodeError != before.decodeError) std::abort();
  if (now.fault != DeliveryFault::None) return 0;
  if (now.trigger.has_value() != before.trigger.has_value()) std::abort();
  if (now.trigger && !sameTrigger(*now.trigger, *before.trigger)) std::abort();
  if (now.trigger && now.trigger->Reason == "mention" && !wholeTextMention(now.trigger->Body)) std::abort();
  if (now.command.has_value() != before.command.has_value()) std::abort();
  if (now.command && !sameCommand(*now.command, *before.command)) std::abort();
  if (now.refusal != before.refusal || now.summons() != before.summons()) std::abort();
  if (eventSummary(eventType, now.event) != eventSummary(eventType, before.event)) std::abort();
  return 0;
}
