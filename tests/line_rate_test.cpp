#include "base/line_rate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// 250 lines in the first second, 3 in the next, 2 after the end: 100 of the
// first go through, the count of the others comes before the next second's
// first line, and what follows the end is never held back.
TEST(LineRate, AFloodBecomesACount) {
  std::vector<std::string> out;
  auto t = std::chrono::steady_clock::time_point{};
  LineRate rate([&](std::string_view line) { out.emplace_back(line); }, 100, [&] { return t; });
  for (int i = 0; i < 250; i++) {
    t += 1ms;
    rate.line("first " + std::to_string(i));
  }
  t += 1s;
  for (int i = 0; i < 3; i++) rate.line("second " + std::to_string(i));
  t += 1s;
  for (int i = 0; i < 150; i++) rate.line("third " + std::to_string(i));
  rate.finish();
  rate.line("end 1");
  rate.line("end 2");
  ASSERT_EQ(out.size(), 100u + 1 + 3 + 100 + 1 + 2) << ::testing::PrintToString(out);
  EXPECT_EQ(out[99], "first 99");
  EXPECT_EQ(out[100], "[agent] 150 lines not logged: more than 100 a second");
  EXPECT_EQ(out[101], "second 0");
  EXPECT_EQ(out[203], "third 99");
  EXPECT_EQ(out[204], "[agent] 50 lines not logged: more than 100 a second");
  EXPECT_EQ(out[206], "end 2");
  EXPECT_EQ(LineRate::heldBackText(1, 100), "[agent] 1 line not logged: more than 100 a second");
}

}  // namespace
