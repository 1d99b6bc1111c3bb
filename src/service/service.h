// The running service: everything the settings ask for, built in the order of
// the start-up lines and stopped in reverse. main sets up the process, reads
// the settings and runs one Service; what is not configured is not built.
#pragma once

#include <memory>

#include "base/error.h"
#include "settings/config.h"

class Service {
 public:
  // Builds and binds everything; the error is what keeps the service from
  // starting (the journal, a listener, the Gitea client), for main to end the
  // process on. Call once, before any other thread exists.
  static Result<std::unique_ptr<Service>> start(const Config& cfg);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Tells systemd it is ready, serves until SIGTERM or SIGINT, then stops: no
  // new connections, the running agents stopped (SIGTERM to their process
  // groups, SIGKILL after Workers::kStopGrace), one line, the interrupted
  // jobs reported on Gitea (for at most kFeedbackGrace). Returns the exit
  // status: 0.
  int run();

 private:
  struct Parts;
  explicit Service(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};
