#include "text.h"

#include <gtest/gtest.h>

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
}

TEST(PercentEscape, KeepsLettersDigitsAndWhatIsAsked) {
  EXPECT_EQ(percentEscape("a-b_c.d~e f/g?\u00e9", "-._~"), "a-b_c.d~e%20f%2Fg%3F%C3%A9");
  EXPECT_EQ(percentEscape("/x;y=1@z", "/;=@"), "/x;y=1@z");
  EXPECT_EQ(percentEscape(std::string("\0%", 2), ""), "%00%25");
}
