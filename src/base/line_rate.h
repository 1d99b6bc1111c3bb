// A job's lines held to a rate: a program that prints a million lines must
// not become a million log lines. Up to kLinesPerSecond lines of each second
// go through; the rest of that second is counted, and the count is said as
// one line before the next line that goes through, or at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/log.h"

class LineRate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kLinesPerSecond = 100;

  // Lines that go through go to `out`. Without a clock, the steady clock.
  explicit LineRate(LineSink out, std::size_t perSecond = kLinesPerSecond, Clock now = {});

  void line(std::string_view text);
  // Says the count of lines held back, if there is one, and lets every later
  // line through: what follows the end of a run is a few lines of its own.
  void finish();

  // "[agent] 999 lines not logged: more than 100 a second"
  static std::string heldBackText(std::size_t lines, std::size_t perSecond);

 private:
  void sayHeldBack();

  LineSink out_;
  std::size_t perSecond_;
  Clock now_;
  std::chrono::steady_clock::time_point windowStart_{};
  bool started_ = false;
  std::size_t inWindow_ = 0;
  std::size_t heldBack_ = 0;
  bool finished_ = false;
};
