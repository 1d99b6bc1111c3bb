#include "readiness.h"

#include <systemd/sd-daemon.h>

#include <string>

#include "error.h"
#include "log.h"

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
