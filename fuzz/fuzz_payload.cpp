// The JSON validity test, the decoder and the trigger decision on any bytes.
// The first byte picks the event type, the rest is the body. The validity test
// and the decoder must agree on what is JSON: a body that passed the first
// fails in the second only for a value of the wrong type.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "endpoint.h"
#include "events.h"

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
  if (!isValidJSON(body)) return 0;
  Decision d = DecideTrigger(eventType, body);
  if (d.err) {
    if (d.event || d.trigger) std::abort();
    if (d.err->message.rfind("json: cannot unmarshal ", 0) != 0) std::abort();
    return 0;
  }
  if (!d.event) std::abort();
  if (d.trigger) {
    const Trigger& t = *d.trigger;
    if (t.Reason.empty() || t.Source.empty()) std::abort();
    if (isVorna(d.event->Sender)) std::abort();  // the bot never summons itself
    if (t.Reason == "mention" && !mentionsVorna(t.Body)) std::abort();
    if (t.IsPR != (t.Source != "issue" && t.Source != "issue_comment")) std::abort();
  }
  (void)skipHint(eventType, *d.event);
  return 0;
}
