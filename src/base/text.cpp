/*
 * Text helpers that work on bytes: hex, percent escapes, ASCII case folding, escaping for display
 * and readable sizes. The display path is escapeControls, which walks the text one UTF-8 sequence
 * at a time: utf8Sequence decodes it, escaped decides whether it may appear as it is, and
 * escapeOne spells it out if not.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdio>

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char hexDigit(unsigned value, HexCase letters) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  // The mask keeps the low four bits, so callers may pass a whole byte or a shifted code point
  // without trimming it first.
  return (letters == HexCase::Upper ? kUpper : kLower)[value & 0xf];
}

void appendHexByte(std::string& out, unsigned char byte, HexCase letters) {
  out += hexDigit(byte >> 4, letters);
  out += hexDigit(byte, letters);
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) appendHexByte(out, b);
  return out;
}

std::string percentEscape(std::string_view text, std::string_view alsoKept) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // A zero byte is escaped even if alsoKept holds one. With "/" kept "a/b" stays as it is;
    // without it the result is "a%2Fb".
    if (alnum || (c != '\0' && alsoKept.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      appendHexByte(out, c, HexCase::Upper);
    }
  }
  return out;
}

std::string asciiLower(std::string text) {
  for (char& c : text) c = asciiLower(c);
  return text;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of s and its
// code point, or 0 when s does not start with one.
std::size_t utf8Sequence(std::string_view s, char32_t& cp) {
  // The first byte is read unchecked, so s must not be empty; the loop in escapeControls ensures
  // that.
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
  // The minimum rejects overlong forms: e0 80 af decodes to 0x2f, below the 0x800 that three bytes
  // must reach. Surrogates are not valid in UTF-8 either.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Besides control characters, this picks line separators and direction marks, which could split or
// reorder what a reader sees. The backslash is included so that one in the text can't pass for an
// escape.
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
  for (int shift = c < 0x80 ? 4 : 12; shift >= 0; shift -= 4)
    out += hexDigit(static_cast<unsigned>(c >> shift));
  return out;
}

}  // namespace

std::string escapeControls(std::string_view text, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t len = utf8Sequence(text, c);
    std::string piece;
    std::string_view kept;
    if (len == 0) {
      piece = "\\x";
      appendHexByte(piece, static_cast<unsigned char>(text[0]));
      len = 1;
    } else if (escaped(c)) {
      piece = escapeOne(c);
    } else {
      kept = text.substr(0, len);
    }
    const std::size_t size = kept.empty() ? piece.size() : kept.size();
    // Pieces are added whole or not at all, so neither a character nor an escape is split. The
    // ellipsis comes on top of maxBytes.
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

bool startsWithFoldAscii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldAscii(s.substr(0, prefix.size()), prefix);
}

std::string byteText(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  int unit = -1;
  // 1536 gives "1.5 KiB", and 2048 gives "2 KiB" once the ".0" is removed. The unit stops at TiB,
  // so larger sizes just get a larger number.
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    unit++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  std::string text = buf;
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text + " " + kUnits[unit];
}
