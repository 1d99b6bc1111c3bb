#include "operator/process_stats.h"

#include <gtest/gtest.h>

TEST(ProcessStats, StatFieldsCountFromTheLastParenthesis) {
  // A name with a blank and ") (" in it, as a process may give itself.
  const std::string stat =
      "4242 (a b) (c) S 1 4242 4242 0 -1 4194560 1520 0 0 0 731 269 0 0 20 0 9 0 123456 1234567 890 "
      "18446744073709551615 1 1 0 0 0 0 0 4096 16386 0 0 0 17 3 0 0 0 0 0\n";
  Result<StatFields> f = parseStat(stat);
  ASSERT_TRUE(f.ok()) << f.error().message;
  EXPECT_EQ(f->utimeTicks, 731u);
  EXPECT_EQ(f->stimeTicks, 269u);
  EXPECT_EQ(f->startTicks, 123456u);
  EXPECT_FALSE(parseStat("4242 no parenthesis").ok());
  EXPECT_FALSE(parseStat("4242 (short) S 1 2 3").ok());
}

TEST(ProcessStats, LimitsAndBootTime) {
  const std::string limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            65536                524288               files     \n";
  EXPECT_EQ(parseMaxOpenFiles(limits).value(), 65536);
  EXPECT_FALSE(parseMaxOpenFiles("Max cpu time unlimited unlimited seconds\n").ok());
  EXPECT_EQ(parseBootTime("cpu  1 2 3\nintr 5\nbtime 1798200000\nprocesses 9\n").value(), 1798200000);
  EXPECT_FALSE(parseBootTime("cpu 1 2 3\n").ok());
}

TEST(ProcessStats, ThisProcessCanBeRead) {
  Result<ProcessStats> s = readProcessStats();
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_GT(s->openFds, 2);  // standard input, output and error at least
  EXPECT_GT(s->residentBytes, 0);
  EXPECT_GT(s->startTimeSeconds, 1.6e9);
}
