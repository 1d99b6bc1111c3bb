// The service's log line and the text forms used in it: durations (format and
// parse), the quoted "%q" form, and Unicode white-space trimming.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"

using Duration = std::chrono::nanoseconds;  // signed 64-bit count of nanoseconds

// Writes one log line to standard error: "YYYY/MM/DD HH:MM:SS " in local time,
// then the message, then a line feed unless the message already ends with one.
// Whole lines under one lock, so threads never interleave.
void logLine(std::string_view message);

// Writes the line and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// Tests can take the finished lines (header included) instead of standard
// error; an empty function restores standard error.
void setLogSink(std::function<void(const std::string& line)> sink);

// "1h30m0s", "2.5ms", "0s", "-5m0s".
std::string formatDuration(Duration d);

// "90s", "1.5h", "2h45m", "-5m", "0". On failure the error reads like
// `time: missing unit in duration "90"`.
Result<Duration> parseDuration(std::string_view text);

// The quoted text form: double quotes, backslash escapes, printable characters
// of any script kept, everything else escaped, bad UTF-8 bytes as \x.
std::string quote(std::string_view text);

// Removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view text);
