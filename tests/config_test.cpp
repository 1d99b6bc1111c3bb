#include "config.h"

#include <gtest/gtest.h>

#include <optional>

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

TEST(Switch, AcceptedValuesInAnyLetterCase) {
  struct Case {
    std::string in;
    std::optional<bool> want;  // absent: refused
  };
  const Case cases[] = {
      {"true", true},
      {"TRUE", true},
      {"True", true},
      {"1", true},
      {"yes", true},
      {"YeS", true},
      {"false", false},
      {"False", false},
      {"0", false},
      {"no", false},
      {"NO", false},
      {"", std::nullopt},
      {"maybe", std::nullopt},
      {"on", std::nullopt},
      {"off", std::nullopt},
      {" true", std::nullopt},
      {"true ", std::nullopt},
      {"01", std::nullopt},
      {"y", std::nullopt},
      {"ye\xc5\xbf", std::nullopt},  // U+017F folds to s, but only ASCII case counts
  };
  for (const auto& c : cases) {
    Result<bool> r = parseSwitch(c.in);
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.in;
    if (r.ok()) {
      EXPECT_EQ(r.value(), *c.want) << c.in;
    } else {
      EXPECT_EQ(r.error().message, "accepted values are true, false, 1, 0, yes, no (any letter case)");
    }
  }
}
