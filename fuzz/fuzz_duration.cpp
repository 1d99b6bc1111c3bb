// The duration parser on any text: a refusal reads "time: ..." and names the
// input; what parses survives a round trip through the text form, and so does
// its negation.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "base/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = parseDuration(text);
  if (!r.ok()) {
    const std::string& m = r.error().message;
    if (m.rfind("time: ", 0) != 0 || m.find(" duration \"") == std::string::npos || m.back() != '"')
      std::abort();
    return 0;
  }
  auto back = parseDuration(formatDuration(r.value()));
  if (!back.ok() || back.value() != r.value()) std::abort();
  if (r.value().count() != std::numeric_limits<int64_t>::min()) {
    auto neg = parseDuration(formatDuration(-r.value()));
    if (!neg.ok() || neg.value() != -r.value()) std::abort();
  }
  return 0;
}
