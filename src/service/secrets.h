// Keeping the service's secret settings from the programs it starts (git and
// the agent, which outside text can steer) and from other processes of its
// user, which is the agent's user too.
#pragma once

#include "base/error.h"

// Remembers where the environment strings the process was started with lie:
// the block that /proc/<pid>/environ shows, which no later change to the
// environment (unsetenv included) alters. Call it first thing in main, before
// anything sets or unsets a variable.
void rememberStartupEnvironment();

// Overwrites the value of the variable `name`, in place, in every entry of the
// start-up block and of the current environment, then removes the variable
// from the environment that children inherit. Harmless when it is unset.
void scrubSecretFromEnvironment(const char* name);

// Marks the process non-dumpable: its /proc files that show memory or the
// environment (environ, mem, maps, ...) are closed to processes of its own
// user, no debugger of that user can attach, and no core dump is written. A
// program it starts is dumpable again once exec'd, so children are unaffected.
Status makeUndumpable();
