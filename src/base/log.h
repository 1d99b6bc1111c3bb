// The service's log line and the text forms used in it: durations (format and
// parse), the quoted "%q" form, and Unicode white-space trimming.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log_journal.h"

// Where lines of text go: the log, a job's log, a test's capture.
using LineSink = std::function<void(std::string_view line)>;

using Duration = std::chrono::nanoseconds;  // signed 64-bit count of nanoseconds
using WallTime = std::chrono::system_clock::time_point;

// Writes one log line to standard error: "YYYY/MM/DD HH:MM:SS " in local time,
// then the message, then a line feed unless the message already ends with one.
// Lines are whole and those of one thread keep their order. They are handed
// to one writer thread (src/log_writer.h) through a bounded buffer: the call
// does not wait for standard error, and when the buffer is full the line is
// dropped and counted ("[log] N log lines dropped" follows once the writer
// has caught up). What is buffered is written on a normal exit.
void logLine(std::string_view message);

// Holds one line, header taken now, and hands it over together with this
// thread's next line, or alone when the object goes: a request's line and the
// line of its outcome reach the log as one piece.
class HeldLine {
 public:
  explicit HeldLine(std::string_view message);
  ~HeldLine();
  HeldLine(const HeldLine&) = delete;
  HeldLine& operator=(const HeldLine&) = delete;

 private:
  std::uint64_t id_ = 0;
};

// Writes the line after every line buffered before it, whatever the buffer
// holds, waits until it is written, and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// Where the lines go (VORNA_LOG). Plain, the default: standard error as
// above. Journal: each line is sent to the systemd journal as it is logged,
// without the date and time (the journal has its own), with its priority
// (fatal 2, warning 4, else 6; see log_journal.h) and the fields of the job
// whose thread logs it; a line the journal does not take goes to standard
// error instead, and the first such failure is said there once. Lines
// handed to a test's sink (setLogSink) stay as they are.
enum class LogOutput { Plain, Journal };

// "plain" or "journal"; empty is plain. The error reads
// `invalid VORNA_LOG="TEXT": accepted values are plain, journal`.
Result<LogOutput> parseLogOutput(std::string_view text);

// Chooses where lines go from now on; call it before other threads log. The
// journal is chosen only when its socket is there (a send to a missing
// socket would be dropped without a word); without it the failure line is
// logged and the lines go to standard error.
void setLogOutput(LogOutput output);

// While it lives, the lines its thread logs carry these fields to the journal.
class LogFieldsScope {
 public:
  explicit LogFieldsScope(LogFields fields);
  ~LogFieldsScope();
  LogFieldsScope(const LogFieldsScope&) = delete;
  LogFieldsScope& operator=(const LogFieldsScope&) = delete;

 private:
  LogFields fields_;
  const LogFields* outer_;
};

// Waits until the lines logged so far are written to standard error.
void flushLog();

// Tests can take the finished lines (header included) instead of standard
// error, one call per line, at once on the logging thread; an empty function
// restores standard error.
void setLogSink(std::function<void(const std::string& line)> sink);

// "1h30m0s", "2.5ms", "0s", "-5m0s".
std::string formatDuration(Duration d);

// A duration as log lines show it, to the precision a reader can use:
// milliseconds below a second ("909ms"), tenths below a minute ("41.3s"),
// whole seconds above ("3m12s").
std::string roundedDuration(Duration d);

// "20m", "1h30m", "1m30s", "90ms": a duration without its zero parts, as
// settings are written.
std::string shortDuration(Duration d);

// "90s", "1.5h", "2h45m", "-5m", "0". On failure the error reads like
// `time: missing unit in duration "90"`.
Result<Duration> parseDuration(std::string_view text);

// The quoted text form: double quotes, backslash escapes, printable characters
// of any script kept, everything else escaped, bad UTF-8 bytes as \x.
std::string quote(std::string_view text);

// Removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view text);

// "2026/12/24 10:31:02", local time, the form of the log lines' own.
std::string localTimeText(WallTime t);
