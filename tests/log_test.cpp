#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log_writer.h"
#include "support.h"

using namespace std::chrono;

TEST(FormatDuration, Forms) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(2500), "2.5ms"},
      {milliseconds(999), "999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {minutes(20), "20m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(30), "1h30m0s"},
      {minutes(3) + milliseconds(2250), "3m2.25s"},
      {minutes(3) + milliseconds(2500), "3m2.5s"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
      {-minutes(5), "-5m0s"},
      {-nanoseconds(1500), "-1.5\u00b5s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(RoundedDuration, MillisecondsTenthsThenSeconds) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    std::string want;
  };
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(400), "0s"},
      {microseconds(909308), "909ms"},
      {microseconds(999600), "1s"},
      {milliseconds(1049), "1s"},
      {milliseconds(41349), "41.3s"},
      {milliseconds(41351), "41.4s"},
      {milliseconds(59960), "1m0s"},
      {minutes(3) + milliseconds(12499), "3m12s"},
      {hours(1) + milliseconds(600), "1h0m1s"},
      {-milliseconds(1260), "-1.3s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundedDuration(c.d), c.want) << c.d.count();
}

TEST(ParseDuration, Accepted) {
  struct Case {
    const char* in;
    Duration want;
  };
  const Case cases[] = {
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"90s", seconds(90)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"2h45m", hours(2) + minutes(45)},
      {"-5m", -minutes(5)},
      {"+5m", minutes(5)},
      {"1h30m", minutes(90)},
      {"100ns", nanoseconds(100)},
      {"3us", microseconds(3)},
      {"3\u00b5s", microseconds(3)},
      {"3\u03bcs", microseconds(3)},
      {"7ms", milliseconds(7)},
      {"1m1.000000001s", seconds(61) + nanoseconds(1)},
      {"0.3333333333333333333h", nanoseconds(1200000000000)},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message;
    EXPECT_EQ(r.value(), c.want) << c.in;
  }
}

TEST(ParseDuration, Refused) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"90", R"(time: missing unit in duration "90")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      // Bytes outside blank..tilde are quoted as \x, quote and backslash escaped.
      {"1\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"1\"\\", R"(time: unknown unit "\"\\" in duration "1\"\\")"},
      {std::string("5\x7f", 2), R"(time: unknown unit "\x7f" in duration "5\x7f")"},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message, c.want) << c.in;
  }
}

TEST(Quote, Forms) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\u00e9 \u65e5\u672c \u0928\u092e\u0938\u094d\u0924\u0947",
       "\"caf\u00e9 \u65e5\u672c \u0928\u092e\u0938\u094d\u0924\u0947\""},
      {"\u2026 \u20ac \U0001F600", "\"\u2026 \u20ac \U0001F600\""},  // punctuation and symbols stay
      {"a\u00a0b\u3000c", R"("a\u00a0b\u3000c")"},                   // non-printing spaces
      {"\u0085", R"("\u0085")"},                                     // C1 control
      {"\u200b", R"("\u200b")"},                                     // format character
      {"\U000E0001", R"("\U000e0001")"},                             // format character above the BMP
      {"\U0010FFFF", R"("\U0010ffff")"},                             // unassigned
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},  // truncated sequence: every byte
      {"\xe2\x82"
       "A",
       R"("\xe2\x82A")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\n\v\f\r", ""},
      {"  line one\nline two  ", "line one\nline two"},
      {"\u00a0\u3000x\u2028\u2029\u202f\u205f\u1680\u0085", "x"},
      {"\u2000\u200ax\u200a", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\xffx \xff", "\xffx \xff"},
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

// The log lines of the test, taken instead of standard error.
class LogCapture : public ::testing::Test {
 protected:
  std::vector<std::string> lines() const { return capture_.lines(); }

 private:
  testing_support::LogCapture capture_;
};

TEST_F(LogCapture, HeaderAndLineFeedRule) {
  logLine("hello");
  logLine("ends with a line feed\n");
  logLine("clone: git clone x y: exit status 128\nfatal: repository not found\n");
  logLine("");
  ASSERT_EQ(lines().size(), 4u);
  const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : lines()) EXPECT_TRUE(std::regex_search(l, header)) << l;
  EXPECT_EQ(lines()[0].substr(20), "hello\n");
  EXPECT_EQ(lines()[1].substr(20), "ends with a line feed\n");
  EXPECT_EQ(lines()[2].substr(20), "clone: git clone x y: exit status 128\nfatal: repository not found\n");
  EXPECT_EQ(lines()[3].substr(20), "\n");
}

TEST_F(LogCapture, HeaderIsLocalTime) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char want[8];
  std::strftime(want, sizeof want, "%Y/", &tm);
  logLine("x");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].substr(0, 5), want);
}

TEST_F(LogCapture, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++)
        logLine("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(200, 'x'));
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines().size(), static_cast<size_t>(kThreads * kLines));
  const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d+ line \d+ x{200}\n$)");
  for (const auto& l : lines()) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST_F(LogCapture, HeldLineGoesWithTheNextLineOrAlone) {
  {
    const HeldLine request("POST /a");
    logLine("[skip] a");
    const HeldLine again("POST /b");
  }
  {
    const HeldLine first("GET /c");
    const HeldLine second("GET /d");  // the first goes on its own, ahead
    logLine("[skip] d");
  }
  std::vector<std::string> got;
  for (const auto& l : lines()) got.push_back(l.substr(20));
  EXPECT_EQ(got, (std::vector<std::string>{"POST /a\n", "[skip] a\n", "POST /b\n", "GET /c\n", "GET /d\n",
                                           "[skip] d\n"}));
}

namespace {

// A pipe whose ends close with it.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    closeWrite();
    if (read >= 0) ::close(read);
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Reads the descriptor to its end on a thread of its own.
struct Drain {
  std::string text;
  std::thread thread;
  explicit Drain(int fd) {
    thread = std::thread([this, fd] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
    });
  }
  std::string finish() {
    thread.join();
    return text;
  }
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const std::regex kDropNote(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[log\] (\d+) log lines dropped$)");

// Checks what a writer wrote from `threads` threads, each of which handed
// over pairs "t T a I" + "t T b I": every line whole, the two of a pair
// adjacent, each thread's pairs in order; returns the lines counted as
// dropped by the notes, and the pairs seen per thread.
std::uint64_t checkPairs(const std::vector<std::string>& got, int threads, std::vector<int>& pairs) {
  const std::regex pair(R"(^t (\d+) ([ab]) (\d+) x{100}$)");
  std::vector<int> next(threads, 0);
  pairs.assign(threads, 0);
  std::uint64_t dropped = 0;
  for (size_t i = 0; i < got.size(); i++) {
    std::smatch m;
    if (std::regex_match(got[i], m, kDropNote)) {
      dropped += std::stoull(m[1]);
      continue;
    }
    EXPECT_TRUE(std::regex_match(got[i], m, pair) && m[2] == "a") << "line " << i << ": " << got[i];
    if (::testing::Test::HasFailure()) return dropped;
    const int t = std::stoi(m[1]), n = std::stoi(m[3]);
    EXPECT_GE(n, next[t]) << "thread " << t << " out of order at line " << i;
    next[t] = n + 1;
    pairs[t]++;
    if (i + 1 == got.size()) {
      ADD_FAILURE() << "a pair cut at the end";
      return dropped;
    }
    EXPECT_EQ(got[i + 1], "t " + std::to_string(t) + " b " + std::to_string(n) + " " + std::string(100, 'x'))
        << "line " << i + 1;
    i++;
  }
  return dropped;
}

// Each thread hands over `pairs` pairs; returns how many each had taken.
std::vector<int> handOverPairs(LogWriter& w, int threads, int pairs) {
  std::vector<int> taken(threads, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < pairs; i++) {
        const std::string tail = " " + std::to_string(i) + " " + std::string(100, 'x') + "\n";
        const std::string a = "t " + std::to_string(t) + " a" + tail,
                          b = "t " + std::to_string(t) + " b" + tail;
        if (w.submit({a, b})) taken[t]++;
      }
    });
  for (auto& th : ts) th.join();
  return taken;
}

}  // namespace

TEST_F(LogCapture, WriterKeepsLinesWholeAndInOrderUnderManyThreads) {
  constexpr int kThreads = 16, kPairs = 2000;
  Pipe p;
  ASSERT_GE(p.read, 0);
  Drain drain(p.read);
  std::vector<int> taken;
  std::uint64_t droppedTotal = 0;
  {
    LogWriter w(p.write);
    taken = handOverPairs(w, kThreads, kPairs);
    w.stop();
    droppedTotal = w.droppedTotal();
  }
  p.closeWrite();
  std::vector<int> seen;
  const std::uint64_t noted = checkPairs(splitLines(drain.finish()), kThreads, seen);
  EXPECT_EQ(seen, taken);  // nothing taken was lost
  EXPECT_EQ(noted, droppedTotal);
}

TEST_F(LogCapture, StalledReaderCountsDroppedLinesAndNoWriterWaits) {
  constexpr int kThreads = 4, kPairs = 2000;
  Pipe p;
  ASSERT_GE(p.read, 0);
  // Nobody reads yet: the pipe fills, the writer blocks in write, the 4 KB
  // buffer fills, and every further line is dropped rather than waited for.
  LogWriter w(p.write, 4096);
  const std::vector<int> taken = handOverPairs(w, kThreads, kPairs);
  const std::uint64_t dropped = w.droppedTotal();
  int takenSum = 0;
  for (int n : taken) takenSum += n;
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(dropped + 2u * static_cast<std::uint64_t>(takenSum), 2u * kThreads * kPairs);

  // The reader catches up: everything taken arrives, then the count.
  Drain drain(p.read);
  w.stop();
  p.closeWrite();
  const std::vector<std::string> got = splitLines(drain.finish());
  std::vector<int> seen;
  EXPECT_EQ(checkPairs(got, kThreads, seen), dropped);
  EXPECT_EQ(seen, taken);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(std::regex_match(got.back(), kDropNote)) << got.back();
}

TEST_F(LogCapture, FatalLineComesAfterEveryBufferedLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh, writer included
  // The child runs this test again from the top: it finds the file name here.
  if (!std::getenv("VORNA_LOG_FATAL_FILE"))
    setenv("VORNA_LOG_FATAL_FILE", (::testing::TempDir() + "log_fatal." + std::to_string(getpid())).c_str(),
           1);
  const std::string path = std::getenv("VORNA_LOG_FATAL_FILE");
  constexpr int kThreads = 4, kLines = 2000;
  EXPECT_EXIT(
      {
        setLogSink(nullptr);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) std::_Exit(2);
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; t++)
          ts.emplace_back([t] {
            for (int i = 0; i < kLines; i++) logLine("t " + std::to_string(t) + " " + std::to_string(i));
          });
        for (auto& th : ts) th.join();
        const HeldLine held("held");
        fatal("the fatal line");
      },
      ::testing::ExitedWithCode(1), "");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path.c_str());
  const std::vector<std::string> got = splitLines(ss.str());
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines + 2));
  std::map<int, int> next;
  const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t (\d+) (\d+)$)");
  for (size_t i = 0; i + 2 < got.size(); i++) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, line)) << got[i];
    EXPECT_EQ(std::stoi(m[2]), next[std::stoi(m[1])]++) << got[i];
  }
  EXPECT_EQ(got[got.size() - 2].substr(20), "held");
  EXPECT_EQ(got.back().substr(20), "the fatal line");
}
