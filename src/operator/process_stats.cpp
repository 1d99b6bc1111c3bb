/*
 * Reads the kernel's text files about the running process and turns them into the numbers of
 * ProcessStats. readProcessStats loads each file whole, hands the text to parsers that open
 * nothing themselves, and converts ticks and pages to seconds and bytes at the end. The first step
 * that fails ends the reading with its error, so a caller never gets a partly filled result.
 */
#include "operator/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Streams to the end of the file rather than asking for its size first, since files in /proc
// commonly report a size of 0.
Result<std::string> slurp(const char* path) {
  std::ifstream in(path);
  if (!in) return makeError(std::string("read ") + path + ": " + errnoText(errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Splits at runs of blanks, tabs and newlines, so repeated or trailing separators give no empty
// fields. The views point into text, which must outlive them.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) i++;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') i++;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// True only when digits fill the whole view: "1024" passes, while "", "-1" and "12kB" fail. In the
// last case v has already become 12, so use v only after true.
bool number(std::string_view s, unsigned long long& v) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc{} && end == s.data() + s.size();
}

// Descriptors in /proc/self/fd, less the one that lists them.
Result<double> countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return makeError("open /proc/self/fd: " + errnoText(errno));
  double count = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') count++;
  ::closedir(dir);
  return count - 1;
}

}  // namespace

Result<StatFields> parseStat(std::string_view text) {
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return makeError("no ')' in /proc/self/stat");
  // After the name: state (field 3), ... utime (14), stime (15), ... starttime (22).
  std::vector<std::string_view> f = fields(text.substr(close + 1));
  // f[0] is field 3, so field n sits at f[n - 3]: fields 14, 15 and 22 are f[11], f[12] and f[19],
  // which takes at least 20 entries.
  if (f.size() < 20) return makeError("/proc/self/stat has too few fields");
  StatFields out;
  if (!number(f[11], out.utimeTicks) || !number(f[12], out.stimeTicks) || !number(f[19], out.startTicks))
    return makeError("/proc/self/stat: a time is not a number");
  return out;
}

Result<double> parseMaxOpenFiles(std::string_view limits) {
  std::size_t at = limits.find("Max open files");
  if (at == std::string_view::npos) return makeError("no \"Max open files\" in /proc/self/limits");
  std::string_view line = limits.substr(at + std::string_view("Max open files").size());
  line = line.substr(0, line.find('\n'));
  // The line goes on with the soft limit, the hard limit and the unit, as in "1024 4096 files", so
  // f[0] is the soft one.
  std::vector<std::string_view> f = fields(line);
  if (f.empty()) return makeError("/proc/self/limits: no soft limit of open files");
  if (f[0] == "unlimited") return 0.0;
  unsigned long long v = 0;
  if (!number(f[0], v)) return makeError("/proc/self/limits: the soft limit of open files is not a number");
  return static_cast<double>(v);
}

Result<double> parseBootTime(std::string_view stat) {
  for (std::size_t at = 0; at < stat.size();) {
    std::size_t end = stat.find('\n', at);
    std::string_view line =
        stat.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    std::vector<std::string_view> f = fields(line);
    unsigned long long v = 0;
    if (f.size() == 2 && f[0] == "btime" && number(f[1], v)) return static_cast<double>(v);
    // A last line without a newline has been examined by now; going on would wrap end + 1 round to
    // 0 and start over.
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return makeError("no btime in /proc/stat");
}

Result<ProcessStats> readProcessStats() {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  Result<std::string> statText = slurp("/proc/self/stat");
  if (!statText.ok()) return statText.error();
  Result<StatFields> stat = parseStat(statText.value());
  if (!stat.ok()) return stat.error();
  Result<std::string> statm = slurp("/proc/self/statm");
  if (!statm.ok()) return statm.error();
  std::vector<std::string_view> pages = fields(statm.value());
  unsigned long long size = 0, resident = 0;
  if (pages.size() < 2 || !number(pages[0], size) || !number(pages[1], resident))
    return makeError("/proc/self/statm: not two numbers");
  Result<std::string> limits = slurp("/proc/self/limits");
  if (!limits.ok()) return limits.error();
  Result<double> maxFds = parseMaxOpenFiles(limits.value());
  if (!maxFds.ok()) return maxFds.error();
  Result<std::string> systemStat = slurp("/proc/stat");
  if (!systemStat.ok()) return systemStat.error();
  Result<double> boot = parseBootTime(systemStat.value());
  if (!boot.ok()) return boot.error();
  Result<double> open = countOpenFds();
  if (!open.ok()) return open.error();

  ProcessStats s;
  // With 100 ticks a second, 150 user and 50 system ticks make 2 seconds.
  s.cpuSeconds = static_cast<double>(stat->utimeTicks + stat->stimeTicks) / ticks;
  s.residentBytes = static_cast<double>(resident) * page;
  s.virtualBytes = static_cast<double>(size) * page;
  s.openFds = open.value();
  s.maxFds = maxFds.value();
  // The kernel counts the start from boot: 250000 ticks at 100 a second put it 2500 seconds after
  // the boot time.
  s.startTimeSeconds = boot.value() + static_cast<double>(stat->startTicks) / ticks;
  return s;
}
