// Tells systemd (Type=notify) when the service is ready and when it stops,
// and keeps its watchdog (WatchdogSec=) fed while the service is alive. Only
// this unit knows libsystemd. Without NOTIFY_SOCKET in the environment, that
// is when systemd did not start the service, all of it does nothing.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "log.h"

// "READY=1": call once every listener is bound.
void notifyReady();

// "STOPPING=1": call when shutting down begins.
void notifyStopping();

// The interval in which systemd's watchdog wants to hear from this process
// (WATCHDOG_USEC, when WATCHDOG_PID is unset or names this process), or
// nothing when the watchdog is off.
std::optional<Duration> watchdogInterval();

// Sends "WATCHDOG=1" every half interval, but only while `stalled` returns ""
// (else why the service is not alive): a service that stopped answering is
// then restarted by systemd. The first missed ping is logged ("warning: not
// feeding systemd's watchdog: REASON"), and so is the next one sent again.
// `stalled` must stay callable while the object lives.
class Watchdog {
 public:
  Watchdog(Duration interval, std::function<std::string()> stalled);
  ~Watchdog();  // no more pings; waits for its thread
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void run(std::stop_token stop);

  const Duration interval_;
  const std::function<std::string()> stalled_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: starts once the rest is set
};
