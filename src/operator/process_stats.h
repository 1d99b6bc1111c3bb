// What the kernel says about this process, for the standard process_*
// metrics: CPU time, memory, descriptors and the start time, read from
// /proc/self (stat, statm, fd, limits) and /proc/stat (the boot time).
#pragma once

#include <string_view>

#include "base/error.h"

struct ProcessStats {
  double cpuSeconds = 0;        // user and system time
  double residentBytes = 0;     // resident set size
  double virtualBytes = 0;      // virtual memory size
  double openFds = 0;           // open descriptors
  double maxFds = 0;            // the soft limit of open descriptors
  double startTimeSeconds = 0;  // since the Unix epoch
};

// Reads them now; the error names the file that could not be read.
Result<ProcessStats> readProcessStats();

// The fields of /proc/PID/stat that matter here, from its text: the name in
// parentheses may hold blanks and parentheses itself, so the fields are
// counted from the last ')'.
struct StatFields {
  unsigned long long utimeTicks = 0;
  unsigned long long stimeTicks = 0;
  unsigned long long startTicks = 0;  // since boot
};
Result<StatFields> parseStat(std::string_view text);

// "Max open files" of /proc/PID/limits: the soft limit, or 0 for unlimited.
Result<double> parseMaxOpenFiles(std::string_view limits);

// "btime" of /proc/stat: the boot time in seconds since the Unix epoch.
Result<double> parseBootTime(std::string_view stat);
