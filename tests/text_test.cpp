#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Hex, DigitsBothWays) {
  for (unsigned v = 0; v < 16; v++) {
    EXPECT_EQ(hexValue(hexDigit(v)), static_cast<int>(v));
    EXPECT_EQ(hexValue(hexDigit(v, HexCase::Upper)), static_cast<int>(v));
  }
  for (char c : std::string("gG/:@`\x7f \0", 9)) EXPECT_EQ(hexValue(c), -1) << static_cast<int>(c);
  EXPECT_EQ(hexValue('\xff'), -1);
  EXPECT_EQ(hexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  std::string out = "%";
  appendHexByte(out, 0xc3, HexCase::Upper);
  EXPECT_EQ(out, "%C3");
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_EQ(asciiLower("Content-Length: 12 \u00c4\u03a3"), "content-length: 12 \u00c4\u03a3");
  EXPECT_TRUE(equalFoldAscii("Transfer-Encoding", "transfer-ENCODING"));
  EXPECT_FALSE(equalFoldAscii("\u00c4", "\u00e4"));  // not ASCII: compared byte for byte
  EXPECT_FALSE(equalFoldAscii("date", "dates"));
  EXPECT_FALSE(equalFoldAscii("[", "{"));  // 0x5b and 0x7b differ by the case bit but are not letters
  EXPECT_TRUE(startsWithFoldAscii("HTTPS://git.example", "https://"));
  EXPECT_TRUE(startsWithFoldAscii("http://", "http://"));
  EXPECT_FALSE(startsWithFoldAscii("http:", "http://"));
  EXPECT_FALSE(startsWithFoldAscii("Äbc", "ä"));
}

TEST(PercentEscape, KeepsLettersDigitsAndWhatIsAsked) {
  EXPECT_EQ(percentEscape("a-b_c.d~e f/g?\u00e9", "-._~"), "a-b_c.d~e%20f%2Fg%3F%C3%A9");
  EXPECT_EQ(percentEscape("/x;y=1@z", "/;=@"), "/x;y=1@z");
  EXPECT_EQ(percentEscape(std::string("\0%", 2), ""), "%00%25");
}

TEST(AsciiCase, NoUnicodeLookAlikePassesForALetter) {
  EXPECT_TRUE(equalFoldAscii("kate", "KATE"));
  EXPECT_FALSE(equalFoldAscii("kate", "\u212aate"));  // Kelvin sign
  EXPECT_FALSE(equalFoldAscii("sam", "\u017fam"));    // long s
  EXPECT_FALSE(equalFoldAscii("\u00e9", "\u00c9"));
}

TEST(EscapeControls, EscapesWhatCouldEndOrDisguiseALine) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"acme/api", "acme/api"},
      {"", ""},
      {"line\nforged 2025/01/01 [queue]", "line\\nforged 2025/01/01 [queue]"},
      {"cr\rtab\tnul" + std::string(1, '\0') + "esc\x1b[31m", "cr\\rtab\\tnul\\x00esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"nel\u0085csi\u009b", "nel\\u0085csi\\u009b"},
      {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
      {"rlo\u202eoverride\u2066iso\u200f", "rlo\\u202eoverride\\u2066iso\\u200f"},
      {"bad \xff\xc3 end", "bad \\xff\\xc3 end"},
      {"overlong \xc0\xaf and surrogate \xed\xa0\x80", "overlong \\xc0\\xaf and surrogate \\xed\\xa0\\x80"},
      {"caf\u00e9 \u65e5\u672c \U0001F600 nbsp\u00a0", "caf\u00e9 \u65e5\u672c \U0001F600 nbsp\u00a0"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << c.in;
}

TEST(EscapeControls, CutsWithoutSplittingAnEscapeOrACharacter) {
  EXPECT_EQ(escapeControls(std::string(64 * 1024, 'x'), 100), std::string(100, 'x') + "\u2026");
  EXPECT_EQ(escapeControls(std::string(100, 'x'), 100), std::string(100, 'x'));
  // 99 bytes, then an escape of four that does not fit.
  EXPECT_EQ(escapeControls(std::string(99, 'x') + "\n\n", 100), std::string(99, 'x') + "\u2026");
  EXPECT_EQ(escapeControls(std::string(98, 'x') + "\n\n", 100), std::string(98, 'x') + "\\n\u2026");
  EXPECT_EQ(escapeControls(std::string(98, 'x') + "\u00e9\u00e9", 100),
            std::string(98, 'x') + "\u00e9\u2026");
  // However many control characters: at most the limit.
  EXPECT_EQ(escapeControls(std::string(1000, '\x01'), 100).size(), 25 * 4 + 3);
}
