#include "log.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "log_writer.h"
#include "text.h"
#include "utf8.h"

namespace {

// The process's writer to standard error, started by the first line. It is
// never destroyed, so that lines from threads still running at exit, or from
// destructors that run after the stop, are written (at once, by their own
// thread); the stop at exit writes what is buffered and joins the thread.
std::atomic<bool> writerStarted{false};

LogWriter& stderrWriter() {
  static LogWriter* const writer = [] {
    auto* w = new LogWriter(STDERR_FILENO);
    writerStarted.store(true, std::memory_order_release);
    return w;
  }();
  static const struct Stop {
    ~Stop() { writer->stop(); }
  } stop;
  return *writer;
}

std::mutex sinkMu;
std::function<void(const std::string&)> logSink;
std::atomic<bool> hasSink{false};

// Each thread's held line, and which HeldLine holds it.
thread_local std::string heldText;
thread_local std::uint64_t heldBy = 0;
thread_local std::uint64_t heldCount = 0;

// Delivers the lines to the sink one by one, in order; false when no sink is set.
bool toSink(std::initializer_list<std::string_view> lines) {
  if (!hasSink.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(sinkMu);
  if (!logSink) return false;
  for (auto l : lines)
    if (!l.empty()) logSink(std::string(l));
  return true;
}

// Hands the line over, this thread's held line (if any) ahead of it; an empty
// line hands over the held line alone.
void emit(std::string_view line) {
  std::string held;
  if (heldBy != 0) {
    held = std::move(heldText);
    heldText.clear();
    heldBy = 0;
  }
  if (held.empty()) {
    if (!line.empty() && !toSink({line})) stderrWriter().submit({line});
  } else if (line.empty()) {
    if (!toSink({held})) stderrWriter().submit({held});
  } else if (!toSink({held, line})) {
    stderrWriter().submit({held, line});
  }
}

}  // namespace

void logLine(std::string_view message) {
  emit(formatLogLine(message));
}

HeldLine::HeldLine(std::string_view message) {
  std::string line = formatLogLine(message);
  if (heldBy != 0) emit("");  // an earlier held line goes first, on its own
  heldText = std::move(line);
  heldBy = id_ = ++heldCount;
}

HeldLine::~HeldLine() {
  if (heldBy == id_) emit("");
}

void fatal(std::string_view message) {
  std::string line = formatLogLine(message);
  std::string held;
  if (heldBy != 0) {
    held = std::move(heldText);
    heldText.clear();
    heldBy = 0;
  }
  // Written whatever the buffer holds, after every line buffered before it.
  if (!toSink({held, line})) stderrWriter().submitAndWait({held, line});
  // Other threads may be running: skip static destructors.
  std::_Exit(1);
}

void flushLog() {
  if (writerStarted.load(std::memory_order_acquire)) stderrWriter().flush();
}

void setLogSink(std::function<void(const std::string&)> sink) {
  // Lines already on their way to standard error get there first.
  if (sink) flushLog();
  std::lock_guard<std::mutex> lock(sinkMu);
  logSink = std::move(sink);
  hasSink.store(static_cast<bool>(logSink), std::memory_order_release);
}

namespace {

// Writes v's last `prec` decimal digits as a fraction (".5"), dropping
// trailing zeros; returns v with those digits removed.
std::uint64_t fraction(std::uint64_t v, int prec, std::string& out) {
  char digits[16];
  bool print = false;
  int n = 0;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) {
    out += '.';
    while (n > 0) out += digits[--n];
  }
  return v;
}

}  // namespace

std::string formatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // The magnitude of the most negative value fits in an unsigned 64-bit.
  std::uint64_t u = ns < 0 ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  const std::uint64_t second = 1000000000;
  if (u < second) {
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    std::uint64_t whole = fraction(u, prec, frac);
    return sign + std::to_string(whole) + frac + unit;
  }
  std::string frac;
  std::uint64_t secs = fraction(u, 9, frac);
  std::string out = std::to_string(secs % 60) + frac + "s";
  std::uint64_t mins = secs / 60;
  if (mins > 0) {
    out = std::to_string(mins % 60) + "m" + out;
    std::uint64_t hours = mins / 60;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return sign + out;
}

namespace {

// The duration parser's own quoting: bytes from blank to tilde stay (quote and
// backslash escaped), every other byte is \xNN.
std::string quoteBytes(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c <= 0x7e) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      appendHexByte(out, c);
    }
  }
  out += '"';
  return out;
}

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},         {"us", 1000},      {"\u00b5s", 1000},  // micro sign
    {"\u03bcs", 1000},                                        // Greek mu
    {"ms", 1000000},   {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Result<Duration>(makeError("time: invalid duration " + quoteBytes(orig))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Whole part.
    std::uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && isDigit(s[i]); i++) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();
    // Unit: everything up to the next digit or point.
    i = 0;
    while (i < s.size() && !(s[i] == '.' || isDigit(s[i]))) i++;
    if (i == 0) return makeError("time: missing unit in duration " + quoteBytes(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const auto& k : kUnits)
      if (k.name == u) unit = &k;
    if (!unit) return makeError("time: unknown unit " + quoteBytes(u) + " in duration " + quoteBytes(orig));
    if (v > kLimit / unit->ns) return invalid();
    v *= unit->ns;
    if (f > 0) {
      // A double keeps fractions of hours exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<std::int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

namespace {

bool printable(UChar32 c) {
  return c == ' ' ||
         (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

void hexByte(std::string& out, unsigned char b) {
  out += "\\x";
  appendHexByte(out, b);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  forEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
    if (c < 0) {
      for (char b : bytes) hexByte(out, static_cast<unsigned char>(b));
      return;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\a':
        out += "\\a";
        return;
      case '\b':
        out += "\\b";
        return;
      case '\f':
        out += "\\f";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\v':
        out += "\\v";
        return;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      hexByte(out, static_cast<unsigned char>(c));
    } else if (printable(c)) {
      out += bytes;
    } else {
      int digits = c < 0x10000 ? 4 : 8;
      out += c < 0x10000 ? "\\u" : "\\U";
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hexDigit(static_cast<unsigned>(c >> shift));
    }
  });
  out += '"';
  return out;
}

namespace {

bool isSpace(UChar32 c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0;
  int32_t end = static_cast<int32_t>(text.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (c < 0 || !isSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !isSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}
