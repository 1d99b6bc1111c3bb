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
