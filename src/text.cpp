#include "text.h"

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char hexDigit(unsigned value, HexCase letters) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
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
