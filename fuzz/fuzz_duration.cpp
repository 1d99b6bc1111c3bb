// The duration parser on any text; what parses must survive a round trip
// through the text form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = parseDuration(text);
  if (!r.ok()) {
    if (r.err->message.rfind("time: ", 0) != 0) std::abort();
    return 0;
  }
  auto back = parseDuration(formatDuration(r.value));
  if (!back.ok() || back.value != r.value) std::abort();
  return 0;
}
