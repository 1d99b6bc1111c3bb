#include "text.h"

#include <algorithm>

namespace {

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

const char kHex[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at the start of s and its
// code point, or 0 when s does not start with one.
std::size_t utf8Sequence(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, min = 0x80, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, min = 0x800, cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

bool escaped(char32_t c) {
  return c < 0x20 || c == '\\' || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x200e ||
         c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string escapeOne(char32_t c) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  std::string out = c < 0x80 ? "\\x" : "\\u";
  for (int shift = c < 0x80 ? 4 : 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xf];
  return out;
}

}  // namespace

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

std::string escapeControls(std::string_view text, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t len = utf8Sequence(text, c);
    std::string piece;
    std::string_view kept;
    if (len == 0) {
      const auto b = static_cast<unsigned char>(text[0]);
      piece = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
      len = 1;
    } else if (escaped(c)) {
      piece = escapeOne(c);
    } else {
      kept = text.substr(0, len);
    }
    const std::size_t size = kept.empty() ? piece.size() : kept.size();
    if (out.size() + size > maxBytes) return out + "\u2026";
    if (kept.empty())
      out += piece;
    else
      out += kept;
    text.remove_prefix(len);
  }
  return out;
}

std::string escapeControls(std::string_view text) {
  return escapeControls(text, std::string::npos);
}
