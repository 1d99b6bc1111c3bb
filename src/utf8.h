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

