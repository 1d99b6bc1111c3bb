#include "base/utf8.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>
#include <utility>

Rune decodeRune(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  if (i + n > s.size()) return {0xFFFD, 1, false};
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c1 < lo || c1 > hi) return {0xFFFD, 1, false};
  cp = (cp << 6) | (c1 & 0x3F);
  for (std::size_t k = 2; k < n; ++k) {
    const auto ck = static_cast<unsigned char>(s[i + k]);
    if ((ck & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (ck & 0x3F);
  }
  return {cp, n, true};
}

void replaceInvalidUTF8(std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time, the common case.
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decodeRune(s, i);
    if (!r.ok) break;
    i += r.len;
  }
  if (i == s.size()) return;  // the usual case: nothing to repair
  std::string out(s, 0, i);
  out.reserve(s.size() + 8);
  while (i < s.size()) {
    Rune r = decodeRune(s, i);
    if (r.ok) {
      out.append(s, i, r.len);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += r.len;
  }
  s = std::move(out);
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    if (x < 0x80 && y < 0x80) {
      // ASCII folds within ASCII; the two non-ASCII letters folding into it
      // (U+017F, U+212A) take the general path below.
      if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
      ++i, ++j;
      continue;
    }
    const Rune ra = decodeRune(a, i);
    const Rune rb = decodeRune(b, j);
    if (ra.cp != rb.cp && u_foldCase(static_cast<UChar32>(ra.cp), U_FOLD_CASE_DEFAULT) !=
                              u_foldCase(static_cast<UChar32>(rb.cp), U_FOLD_CASE_DEFAULT))
      return false;
    i += ra.len;
    j += rb.len;
  }
  return i == a.size() && j == b.size();
}
