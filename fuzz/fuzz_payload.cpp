// The JSON validity test, the decoder and the trigger decision on any bytes.
// The first byte picks the event type (its low three bits) and whether
// repository.permissions is decoded as for the push gate (bit 3); the rest is
// the body. The validity test agrees with a plain whole-document parse, and
// with the decoder on what is JSON: a body that passed it fails in the decoder
// only for a value of the wrong type.
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"
#include "gitea/events.h"
#include "gitea/json_validity.h"
#include "webhook/endpoint.h"
#include "webhook/sender_gate.h"
#include "webhook/triggers.h"

namespace {

int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = hexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The validity test done the plain way, to compare with: lone surrogate
// escapes found by following the strings character by character and spelled
// \uFFFD, then a whole document parse.
bool referenceValid(std::string_view body) {
  std::string text(body);
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!inString) {
      inString = text[i] == '"';
      continue;
    }
    if (text[i] == '"') {
      inString = false;
      continue;
    }
    if (text[i] != '\\') continue;
    size_t esc = i++;
    if (i >= text.size() || text[i] != 'u') continue;
    int u = hex4(text, i + 1);
    if (u < 0) continue;
    i += 4;
    if (u < 0xD800 || u > 0xDFFF) continue;
    if (u <= 0xDBFF && i + 2 < text.size() && text[i + 1] == '\\' && text[i + 2] == 'u') {
      int low = hex4(text, i + 3);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 6;
        continue;
      }
    }
    std::memcpy(&text[esc + 2], "FFFD", 4);
  }
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  boost::json::error_code ec;
  boost::json::parse(text, ec, {}, opt);
  return !ec;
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
  std::string_view eventType = kEvents[data[0] % 8];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool valid = isValidJSON(body);
  if (valid != referenceValid(body)) std::abort();
  if (!valid) return 0;
  const bool permissions = (data[0] & 8) != 0;
  Result<Decision> decided = decideTrigger(eventType, body, DecodeOptions{.permissions = permissions});
  if (!decided.ok()) {
    if (decided.error().message.rfind("json: cannot unmarshal ", 0) != 0) std::abort();
    return 0;
  }
  const Decision& d = decided.value();
  if (d.trigger) {
    const Trigger& t = *d.trigger;
    if (t.Reason.empty() || t.Source.empty()) std::abort();
    if (isVorna(d.event.Sender)) std::abort();  // the bot never summons itself
    if (t.Reason == "mention" && !mentionsVorna(t.Body)) std::abort();
    if (t.IsPR != (t.Source != "issue" && t.Source != "issue_comment")) std::abort();
  }
  (void)skipHint(eventType, d.event);
  if (!permissions) {
    if (d.event.Repository.Permissions) std::abort();  // not asked for, never read
    return 0;
  }
  // The permissions only add to the event: without them the delivery decodes
  // too and decides the same.
  Result<Decision> plain = decideTrigger(eventType, body);
  if (!plain.ok() || plain->trigger.has_value() != d.trigger.has_value()) std::abort();
  Config gate;
  gate.RequirePush = true;
  const SenderVerdict v = judgeSender(gate, eventKind(eventType), d.event);
  if (v == SenderVerdict::NotListed) std::abort();  // no list, so never that
  return 0;
}
