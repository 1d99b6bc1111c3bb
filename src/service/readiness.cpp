#include "service/readiness.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

#include "base/error.h"

namespace {

// A lost notification is not fatal: systemd's start timeout reports it better
// than an exit would, so it is only logged.
void notify(const char* state) {
  int rc = sd_notify(0, state);
  if (rc < 0) logLine(std::string("systemd notify ") + state + ": " + errnoText(-rc));
}

}  // namespace

void notifyReady() {
  notify("READY=1");
}

void notifyStopping() {
  notify("STOPPING=1");
}

std::optional<Duration> watchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::microseconds(usec));
}

Watchdog::Watchdog(Duration interval, std::function<std::string()> stalled)
    // systemd's own advice: ping at half the interval, so that a late wake-up is no miss.
    : stalled_(std::move(stalled)), task_(interval / 2, PeriodicTask::First::Now, [this] { feed(); }) {}

void Watchdog::feed() {
  const std::string why = stalled_();
  if (why.empty()) {
    notify("WATCHDOG=1");
    if (missing_) logLine("feeding systemd's watchdog again");
  } else if (!missing_) {
    logLine("warning: not feeding systemd's watchdog: " + why);
  }
  missing_ = !why.empty();
}
