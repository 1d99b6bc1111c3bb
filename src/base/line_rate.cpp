/*
 * Counts lines in one-second windows, each opened by the first line to arrive once the previous
 * window has run out; the counters are unlocked, so calls from several threads must be serialised.
 */
#include "base/line_rate.h"

LineRate::LineRate(LineSink out, std::size_t perSecond, Clock now)
    : out_(std::move(out)), perSecond_(perSecond), now_(std::move(now)) {}

std::string LineRate::heldBackText(std::size_t lines, std::size_t perSecond) {
  return "[agent] " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + " not logged: more than " +
         std::to_string(perSecond) + " a second";
}

void LineRate::line(std::string_view text) {
  if (finished_) {
    out_(text);
    return;
  }
  const auto t = now_ ? now_() : std::chrono::steady_clock::now();
  if (!started_ || t - windowStart_ >= std::chrono::seconds(1)) {
    started_ = true;
    windowStart_ = t;
    inWindow_ = 0;
  }
  if (inWindow_ >= perSecond_) {
    heldBack_++;
    return;
  }
  inWindow_++;
  // The notice is not counted in inWindow_: at a limit of 100, a window can put out 101 lines.
  sayHeldBack();
  out_(text);
}

void LineRate::finish() {
  finished_ = true;
  sayHeldBack();
}

void LineRate::sayHeldBack() {
  if (heldBack_ == 0) return;
  out_(heldBackText(heldBack_, perSecond_));
  heldBack_ = 0;
}
