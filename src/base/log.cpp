#include "base/log.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>

#include "base/log_journal.h"
#include "base/log_writer.h"
#include "base/text.h"
#include "base/utf8.h"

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

// Where lines go (setLogOutput): standard error unless the journal is chosen.
std::atomic<bool> journalChosen{false};
std::atomic<bool> journalFailed{false};

// The fields this thread's lines carry to the journal (LogFieldsScope).
thread_local const LogFields* threadFields = nullptr;

// A line on its way: the finished text for standard error and the sinks,
// the message and priority for the journal.
struct Pending {
  std::string text;
  std::string message;
  int priority = kInfoPriority;
  bool empty() const { return text.empty(); }
};

Pending pending(std::string_view message, int priority) {
  return Pending{formatLogLine(message), std::string(message), priority};
}

// Each thread's held line, and which HeldLine holds it.
thread_local Pending held;
thread_local std::uint64_t heldBy = 0;
thread_local std::uint64_t heldCount = 0;

Pending takeHeld() {
  Pending out;
  if (heldBy != 0) {
    out = std::move(held);
    held = Pending{};
    heldBy = 0;
  }
  return out;
}

// Delivers the lines to the sink one by one, in order; false when no sink is set.
bool toSink(std::initializer_list<const Pending*> lines) {
  if (!hasSink.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(sinkMu);
  if (!logSink) return false;
  for (const Pending* l : lines)
    if (!l->empty()) logSink(l->text);
  return true;
}

// Says once, on standard error, that the journal does not take lines.
void journalFailure(const std::string& reason) {
  if (!journalFailed.exchange(true))
    stderrWriter().submit({formatLogLine("warning: cannot write to the journal (VORNA_LOG=journal): " +
                                         reason + "; lines it does not take go to standard error")});
}

// Sends the line to the journal; false when the journal is not chosen or did
// not take it, and the line is to go to standard error instead. The first
// failure says so there, once.
bool toJournal(const Pending& line) {
  if (!journalChosen.load(std::memory_order_acquire)) return false;
  Status sent = sendToJournal(journalEntry(line.message, line.priority, threadFields));
  if (sent.ok()) return true;
  journalFailure(sent.error().message);
  return false;
}

// Hands the lines over in order, empty ones skipped; `wait`: whatever the
// buffer holds, and until they are written.
void deliver(std::initializer_list<const Pending*> lines, bool wait = false) {
  if (toSink(lines)) return;
  std::string_view texts[2];
  std::size_t n = 0;
  for (const Pending* l : lines)
    if (!l->empty() && !toJournal(*l) && n < 2) texts[n++] = l->text;
  if (n == 0) return;
  const std::string_view first = texts[0], second = n > 1 ? texts[1] : std::string_view();
  if (wait)
    stderrWriter().submitAndWait({first, second});
  else if (n == 1)
    stderrWriter().submit({first});
  else
    stderrWriter().submit({first, second});
}

// Hands the line over, this thread's held line (if any) ahead of it; an empty
// line hands over the held line alone.
void emit(const Pending& line) {
  Pending before = takeHeld();
  deliver({&before, &line});
}

}  // namespace

void logLine(std::string_view message) {
  emit(pending(message, logPriority(message)));
}

HeldLine::HeldLine(std::string_view message) {
  Pending line = pending(message, logPriority(message));
  if (heldBy != 0) emit(Pending{});  // an earlier held line goes first, on its own
  held = std::move(line);
  heldBy = id_ = ++heldCount;
}

HeldLine::~HeldLine() {
  if (heldBy == id_) emit(Pending{});
}

void fatal(std::string_view message) {
  Pending line = pending(message, kFatalPriority);
  Pending before = takeHeld();
  // Written whatever the buffer holds, after every line buffered before it.
  deliver({&before, &line}, true);
  // Other threads may be running: skip static destructors.
  std::_Exit(1);
}

Result<LogOutput> parseLogOutput(std::string_view text) {
  if (text.empty() || text == "plain") return LogOutput::Plain;
  if (text == "journal") return LogOutput::Journal;
  return makeError("invalid VORNA_LOG=" + quote(text) + ": accepted values are plain, journal");
}

void setLogOutput(LogOutput output) {
  bool journal = output == LogOutput::Journal;
  if (journal) {
    if (Status reachable = journalReachable(); !reachable.ok()) {
      journalFailure(reachable.error().message);
      journal = false;
    }
  }
  journalChosen.store(journal, std::memory_order_release);
}

LogFieldsScope::LogFieldsScope(LogFields fields) : fields_(std::move(fields)), outer_(threadFields) {
  threadFields = &fields_;
}

LogFieldsScope::~LogFieldsScope() {
  threadFields = outer_;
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

std::string roundedDuration(Duration d) {
  using namespace std::chrono;
  // Saturating first: rounding the extremes would overflow.
  if (d > hours(2500000) || d < -hours(2500000)) return formatDuration(d);
  const Duration size = d < Duration::zero() ? -d : d;
  if (size < seconds(1)) return formatDuration(round<milliseconds>(d));
  if (size < minutes(1)) return formatDuration(round<duration<std::int64_t, std::deci>>(d));
  return formatDuration(round<seconds>(d));
}

std::string shortDuration(Duration d) {
  using namespace std::chrono;
  if (d > -seconds(1) && d < seconds(1))
    return formatDuration(duration_cast<Duration>(round<milliseconds>(d)));
  std::string s = formatDuration(duration_cast<Duration>(round<seconds>(d)));
  auto dropZero = [&](std::string_view unit, char before) {
    if (s.size() > unit.size() + 1 && s.ends_with(unit) && s[s.size() - unit.size() - 1] == before)
      s.resize(s.size() - unit.size());
  };
  dropZero("0s", 'm');
  dropZero("0m", 'h');
  return s;
}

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

std::string localTimeText(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}
