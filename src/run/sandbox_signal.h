// Signals for what runs inside a job's sandbox. bubblewrap, the sandbox's
// first process, dies of SIGTERM without passing it on, and the sandbox's
// PID namespace goes with it: a SIGTERM meant to let the agent end cleanly
// would kill it at once. So every signal but SIGKILL goes past bubblewrap to
// the processes inside, and bubblewrap stays until they have ended (it ends
// with the program it ran).
//
// The processes inside are those below bubblewrap in a PID namespace below
// the service's, which nothing in the sandbox can leave. The sandbox's own
// init (bubblewrap again, as its pid 1) is left out: the kernel passes it
// only signals it handles, and it ends with the rest.
#pragma once

#include <sys/types.h>

// Sends sig to every process inside the sandbox that `bwrap`, a child of this
// process not yet reaped, made. Returns how many got it: none while the
// sandbox is still being made or once its program has ended.
int signalInsideSandbox(pid_t bwrap, int sig);
