#include "gitea/json_validity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Arrays nested `depth` levels deep, inside the value of an unknown key when
// `inObject`, so the object itself adds one level.
std::string nested(int depth, bool inObject) {
  const int arrays = inObject ? depth - 1 : depth;
  std::string s = inObject ? R"({"action":"opened","x":)" : "";
  s += std::string(arrays, '[') + std::string(arrays, ']');
  if (inObject) s += "}";
  return s;
}

}  // namespace

TEST(IsValidJSON, Cases) {
  struct Case {
    std::string body;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {" \t\r\n{\"a\": [1, 2.5, -3e2, true, false, null]} \r\n\t", true},
      {"\"text\"", true},
      {"null", true},
      {"0", true},
      {"", false},
      {" \t\r\n", false},
      {"{} x", false},
      {"{}{}", false},
      {"1 2", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"{'a':1}", false},
      {"/* c */ {}", false},
      {"{\"a\"}", false},
      {"[1", false},
      {"\"a\x01b\"", false},  // raw control character
      {"\"\\x41\"", false},   // no such escape
      {"\"\\u12\"", false},   // short escape
      {"\f{}", false},        // form feed is no JSON blank
      {"01", false},
      {"\"a\xff\xfe b\"", true},     // invalid UTF-8 inside a string
      {"{\"\xc3\x28\": 1}", true},   // and inside a key
      {"\"\\ud800\"", true},         // lone high surrogate
      {"\"\\udc00\"", true},         // lone low surrogate
      {"\"\\uD800\\u0041\"", true},  // high surrogate followed by no low one
      {"\"\\ud800\\ud800\\udc00\"", true},
      {"\"\\ud83d\\ude00\"", true},  // a proper pair
      {"{\"\\udfff\": \"\\udbff\"}", true},
      {"\"\\\\ud800\"", true},  // an escaped backslash, then plain text
      {"\"\\ud800", false},     // unterminated, lone surrogate or not
      {"\\ud800", false},       // an escape outside any string
      {nested(10000, false), true},
      {nested(10001, false), false},
      {nested(10000, true), true},
      {nested(10001, true), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidJSON(c.body), c.valid) << c.body.substr(0, 80);
  }
}
