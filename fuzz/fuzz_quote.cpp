// The text forms on any bytes: the quoted text is valid UTF-8 without a raw
// control character and reads back to the input; the excerpt is what the
// plain way gives, stays within its bound and keeps no line feed; trimming is
// idempotent and only ever removes; the mention test answers as its regular
// expression alone does.
#include <re2/re2.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "webhook/endpoint.h"
#include "webhook/triggers.h"

namespace {

void checkClean(const std::string& q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  const auto* s = reinterpret_cast<const uint8_t*>(q.data());
  int32_t i = 0, n = static_cast<int32_t>(q.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0x20 || c == 0x7f) std::abort();  // c < 0: not valid UTF-8
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the quoted form writes lower-case digits only
}

// Reads a quoted text back: the inverse of the quoted form, or nothing when
// the text is not one.
std::optional<std::string> unquote(std::string_view q) {
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); i++) {
    char c = q[i];
    if (c == '"') return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    int digits = 0;
    switch (q[i]) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    uint32_t v = 0;
    for (int k = 0; k < digits; k++) {
      if (++i == q.size()) return std::nullopt;
      int d = hexValue(q[i]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    if (digits == 2) {
      out += static_cast<char>(v);
      continue;
    }
    if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return std::nullopt;
    char buf[4];
    int32_t len = 0;
    UBool bad = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(v), bad);
    if (bad) return std::nullopt;
    out.append(buf, static_cast<size_t>(len));
  }
  return out;
}

void checkQuoted(std::string_view text) {
  std::string q = quote(text);
  checkClean(q);
  auto back = unquote(q);
  if (!back || *back != text) std::abort();
}

// The excerpt done the plain way: trim, line feeds to blanks, cut.
std::string referenceExcerpt(std::string_view body) {
  std::string text(trimSpace(body));
  for (char& c : text)
    if (c == '\n') c = ' ';
  if (text.size() > 120) {
    text.resize(120);
    text += "\u2026";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkQuoted(text);

  std::string e = excerpt(text);
  if (e != referenceExcerpt(text)) std::abort();
  if (e.size() > 120 + 3) std::abort();  // 120 bytes and the ellipsis
  if (e.find('\n') != std::string::npos) std::abort();
  checkQuoted(e);

  std::string_view t = trimSpace(text);
  if (t.size() > text.size() || text.find(t) == std::string_view::npos) std::abort();
  if (trimSpace(t) != t) std::abort();

  // The mention test's quick scan never turns away what the expression finds.
  static const RE2 mention("(?i)(^|[^a-z0-9_])@vorna\\b");
  if (mentionsVorna(text) != RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), mention))
    std::abort();
  return 0;
}
