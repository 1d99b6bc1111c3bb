// Tells systemd (Type=notify) when the service is ready and when it stops,
// and keeps its watchdog (WatchdogSec=) fed while the service is alive. Only
// this unit knows libsystemd. Without NOTIFY_SOCKET in the environment, that
// is when systemd did not start the service, all of it does nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/periodic_task.h"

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
// `stalled` must stay callable while the object lives. No more pings once the
// object goes; its destructor waits for its thread.
class Watchdog {
 public:
  Watchdog(Duration interval, std::function<std::string()> stalled);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void feed();

  const std::function<std::string()> stalled_;
  bool missing_ = false;  // the last ping was not sent; the thread's own
  PeriodicTask task_;     // last: starts once the rest is set
};
