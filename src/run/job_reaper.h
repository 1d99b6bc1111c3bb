// What a job started, ended when the service itself ends without ending it:
// killed with SIGKILL, crashed, or stopped by the OOM killer. Each command the
// service starts gets SIGKILL with it (PR_SET_PDEATHSIG, see child.h), and a
// sandboxed one takes its whole PID namespace along; but what a command of an
// unsandboxed job started in the background would live on, handed to init.
//
// The job reaper is a process of its own, started once before the service
// becomes a child subreaper and before any job: a fork (no exec) that leaves
// the service's tree at once (a double fork), waits on a pipe whose other end
// only the service holds, and once it reads its end (the service is gone,
// however it went) kills every process whose environment carries a job marker
// of this service (JobProcesses::kMarkerName=PREFIX..., see leftovers.h),
// round after round until none is left, then exits. It uses only
// async-signal-safe system calls, since the service may have threads when it
// forks. Under systemd the unit's control group is ended anyway; this covers
// a service started without it. A process that replaced its environment is
// not found (as for the leftovers of a job), and a hostile agent of the same
// user may kill the reaper: that is the sandbox's to prevent.
#pragma once

#include "base/error.h"

// Starts the reaper. Fails when it cannot be started; the service then runs
// without it.
Status startJobReaper();

// On a clean exit, once every job has ended: lets the reaper make its last
// pass now and waits (a few seconds at most) until it has gone, so that no
// process of the service outlives it (systemd would otherwise kill the reaper
// and say so). Does nothing when no reaper was started.
void finishJobReaper();
