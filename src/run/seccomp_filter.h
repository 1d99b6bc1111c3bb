// The seccomp filter every job's sandbox runs under (bubblewrap's --seccomp):
// no new user namespaces. A user namespace of its own would give the agent
// capabilities over namespaces it makes, kernel surface it does not need.
// One filter for every bubblewrap: Debian 12's 0.8 has no --disable-userns,
// and 0.12's needs --unshare-user, under which bubblewrap run as root loses
// its way into directories of other users.
#pragma once

#include "base/error.h"
#include "base/unique_fd.h"

// A memory file, read from its start, holding the filter as a BPF program:
// unshare and clone with CLONE_NEWUSER fail with EPERM; clone3, whose flags a
// filter cannot read, fails with ENOSYS, so that callers fall back to clone.
// Everything else is allowed; another architecture's system calls are not.
Result<UniqueFd> userNamespaceFilter();
