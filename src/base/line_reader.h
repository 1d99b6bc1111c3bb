// Cuts a stream of bytes, as reads hand it over, into lines for a callback,
// so that a program's output can be followed while it runs. Bounded: a line
// longer than the limit is dropped (and counted) instead of held.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/log.h"

class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = 1024 * 1024;

  // Each complete line goes to `onLine` without its "\n" (nor a "\r" before it).
  explicit LineReader(LineSink onLine, std::size_t maxLine = kDefaultMaxLine);

  // Bytes as they were read; any number of lines, or part of one.
  void feed(std::string_view bytes);
  // The stream ended: a last line without "\n" is handed over too.
  void finish();

  // How many lines were longer than the limit and dropped.
  std::size_t dropped() const { return dropped_; }

 private:
  void emit(std::string_view line);

  LineSink onLine_;
  std::size_t maxLine_;
  std::string pending_;
  bool skipping_ = false;  // inside a line that is over the limit, until its "\n"
  std::size_t dropped_ = 0;
};
