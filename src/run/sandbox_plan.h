// The sandbox as the settings ask for it: what every job's sandbox is made
// of, and the start-up check that one can be made here at all.
#pragma once

#include "base/error.h"
#include "run/sandbox.h"
#include "settings/config.h"

// The plan for cfg in this process's environment. Fails when bubblewrap is
// not on PATH.
Result<SandboxPlan> sandboxPlan(const Config& cfg);

// Runs `true` in a sandbox made as a job's would be (in a scratch workspace
// under the workspace root). The reason it cannot be made, when it cannot.
Status probeSandbox(const Config& cfg);

// With VORNA_EGRESS=allowlist: makes one sandbox with the relay and a proxy
// that allows a listener of its own on 127.0.0.1, and checks that the
// listener is reached through it and that a host the list does not name is
// refused. relay: the service's own binary.
Status probeEgress(const Config& cfg, const std::string& relay);
