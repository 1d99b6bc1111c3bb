// UTF-8 as deliveries need it: one code point at a time the way Go reads it,
// the repair of bad bytes, and comparison under Unicode simple case folding.
#pragma once

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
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

// Calls fn(c, bytes) for each code point of text in order, where bytes is its
// encoding. A bad sequence comes as one call with c < 0 and bytes holding the
// whole bad run, the way ICU reads it.
template <class Fn>
void forEachCodePoint(std::string_view text, Fn&& fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    fn(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}
