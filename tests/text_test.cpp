#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(EqualsIgnoringAsciiCase, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(equalsIgnoringAsciiCase("Alice", "aLICE"));
  EXPECT_TRUE(equalsIgnoringAsciiCase("", ""));
  EXPECT_FALSE(equalsIgnoringAsciiCase("alice", "alic"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("a[", "A{"));           // '[' and '{' differ by the case bit
  EXPECT_FALSE(equalsIgnoringAsciiCase("kate", "\u212aate"));  // Kelvin sign
  EXPECT_FALSE(equalsIgnoringAsciiCase("sam", "\u017fam"));    // long s
  EXPECT_FALSE(equalsIgnoringAsciiCase("\u00e9", "\u00c9"));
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

}  // namespace
