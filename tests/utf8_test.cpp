#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(EqualFold, Cases) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"login", "Login", true},
      {"full_name", "FULL_NAME", true},
      {"ssh_url", "\xc5\xbf\xc5\xbfh_url", true},  // U+017F long s
      {"k", "\xe2\x84\xaa", true},                 // U+212A Kelvin sign
      {"\xc3\xa9", "\xc3\x89", true},              // é É
      {"\xce\xa3", "\xcf\x82", true},              // Σ ς
      {"login", "logi", false},
      {"login", "login_name", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x9f", "ss", false},  // ß: full folding only
      {"a", "\xc3\xa1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}
