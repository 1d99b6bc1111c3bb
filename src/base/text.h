// Small text helpers that several units need: hexadecimal digits, ASCII
// case, and values from outside made safe for a log line. Locale-free on
// purpose: protocol text (HTTP header names, percent escapes, hex digests)
// must not change with the machine's locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class HexCase { Lower, Upper };

// The value of a hexadecimal digit of either case, or -1 for any other byte.
int hexValue(char c);

// The digit for 0..15: '0'..'9', then 'a'..'f' (or 'A'..'F').
char hexDigit(unsigned value, HexCase letters = HexCase::Lower);

// Appends the byte as two hexadecimal digits, high nibble first.
void appendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::Lower);

// Every byte as two lower-case hexadecimal digits.
std::string hexEncode(std::string_view bytes);

// Percent-escaping: ASCII letters and digits and the bytes of `alsoKept`
// stay, every other byte becomes %XX (upper-case hex).
std::string percentEscape(std::string_view text, std::string_view alsoKept);

// 'A'..'Z' become 'a'..'z'; every other byte stays.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with its ASCII letters in lower case; other bytes (UTF-8 included) unchanged.
std::string asciiLower(std::string text);

// Equal once ASCII letters are folded to lower case; every other byte must match exactly.
bool equalFoldAscii(std::string_view a, std::string_view b);

// s begins with prefix once ASCII letters are folded to lower case.
bool startsWithFoldAscii(std::string_view s, std::string_view prefix);

// A value from outside as a log line may show it: control characters (C0,
// DEL, C1), line and paragraph separators, bidirectional formatting marks and
// bytes that are not UTF-8 are escaped (\n, \r, \t, \x1b, \u0085, \u202e),
// and so is the backslash, so that no value can end a line or pass for other
// text. Printable text of any script stays as it is.
std::string escapeControls(std::string_view text);

// The same, at most maxBytes long before a "…" that marks a cut; an escape or
// character is never split.
std::string escapeControls(std::string_view text, std::size_t maxBytes);

// "1.5 GiB", "300 MiB", "12 KiB", "512 bytes".
std::string byteText(std::uint64_t bytes);
