#include "gitea/json_validity.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstring>

namespace json = boost::json;

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at s[i], or -1.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Accepts every value: only the parser's own checks decide.
struct NullHandler : JsonHandlerBase {
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
};

}  // namespace

// Only backslashes matter, and they are rare, so the scan jumps from one to the
// next. In valid JSON every backslash starts an escape inside a string, so
// taking them in order from the start pairs them as the parser does; a
// backslash outside a string makes the text invalid either way.
std::string_view withoutLoneSurrogates(std::string_view body, std::string& copy) {
  bool copied = false;
  const char* const begin = body.data();
  const std::size_t size = body.size();
  std::size_t i = 0;
  while (i < size) {
    const void* hit = std::memchr(begin + i, '\\', size - i);
    if (!hit) break;
    const std::size_t esc = static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
    i = esc + 2;  // past the escaped character, which never ends the string
    if (esc + 1 >= size || body[esc + 1] != 'u') continue;
    const int u = hex4(body, esc + 2);
    if (u < 0) continue;
    i = esc + 6;
    if (u < 0xD800 || u > 0xDFFF) continue;
    if (u <= 0xDBFF && i + 1 < size && body[i] == '\\' && body[i + 1] == 'u') {
      const int low = hex4(body, i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 6;  // a proper pair
        continue;
      }
    }
    if (!copied) {
      copy.assign(body);
      copied = true;
    }
    std::memcpy(&copy[esc + 2], "FFFD", 4);
  }
  return copied ? std::string_view(copy) : body;
}

json::parse_options jsonParseOptions() {
  json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  return opt;
}

bool isValidJSON(std::string_view body) {
  std::string copy;
  const std::string_view text = withoutLoneSurrogates(body, copy);
  json::basic_parser<NullHandler> parser(jsonParseOptions());
  json::error_code ec;
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && n == text.size();
}
