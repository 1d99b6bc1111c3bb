// The quoted form and the skip excerpt on any bytes: the result is valid UTF-8
// holding no raw control character, and the excerpt stays within its bound.
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "endpoint.h"
#include "log.h"

namespace {
void checkQuoted(const std::string& q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  const auto* s = reinterpret_cast<const uint8_t*>(q.data());
  int32_t i = 0, n = static_cast<int32_t>(q.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0x20 || c == 0x7f) std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkQuoted(quote(text));
  std::string e = excerpt(text);
  if (e.size() > 120 + 3) std::abort();
  checkQuoted(quote(e));
  std::string_view t = trimSpace(text);
  if (t.size() > text.size()) std::abort();
  return 0;
}
