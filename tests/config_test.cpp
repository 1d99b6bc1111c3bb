#include "config.h"

#include <gtest/gtest.h>

#include "utf8.h"

TEST(LoginList, SplitsAndTrims) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"alice", {"alice"}},
      {"alice, Bob ,carol", {"alice", "Bob", "carol"}},
      {"\talice\t,\u00a0bob", {"alice", "bob"}},
      {"a b", {"a b"}},  // only the ends are trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(parseLoginList(c.in), c.want) << c.in;
}

TEST(LoginList, ComparedUnderSimpleCaseFolding) {
  EXPECT_TRUE(equalFold("Alice", "aLICE"));
  EXPECT_TRUE(equalFold("\u00c4nne", "\u00e4NNE"));                    // Ä / ä
  EXPECT_TRUE(equalFold("\u039a\u03b1\u03c3", "\u03ba\u0391\u03a3"));  // Greek
  EXPECT_FALSE(equalFold("alice", "alicia"));
  EXPECT_FALSE(equalFold("alice", "alice "));
}
