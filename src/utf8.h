// UTF-8 as deliveries need it: one code point at a time the way Go reads it,
// the repair of bad bytes, and comparison under Unicode simple case folding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct Rune {
  char32_t cp;      // U+FFFD when the bytes start no valid sequence
  std::size_t len;  // 1 for an invalid byte
  bool ok;
};

// Decodes the code point at s[i] (i < s.size()). A byte that does not start a
// well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut short) is a
// single bad byte.
Rune decodeRune(std::string_view s, std::size_t i);

// Replaces each bad byte by U+FFFD.
void replaceInvalidUTF8(std::string& s);

// Equal under Unicode simple case folding, code point by code point.
bool equalFold(std::string_view a, std::string_view b);

// Equal but for the case of the letters A-Z: for two ASCII texts the same as
// equalFold, without its tables.
inline bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
  }
  return true;
}
