/*
 * Builds a libseccomp filter that allows by default, adds the rules against new user namespaces
 * and exports it to an anonymous memory file. The first step that fails ends it with an error.
 */
#include "run/seccomp_filter.h"

#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "base/error.h"

Result<UniqueFd> userNamespaceFilter() {
  std::unique_ptr<void, void (*)(scmp_filter_ctx)> ctx(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
  if (!ctx) return makeError("seccomp_init failed");
  const scmp_datum_t newUser = CLONE_NEWUSER;
  // The masked comparison looks at this one bit, so CLONE_NEWUSER | CLONE_NEWNS matches too.
  int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 1,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, newUser, newUser));
  if (rc == 0)
    rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                          SCMP_A0(SCMP_CMP_MASKED_EQ, newUser, newUser));
  if (rc == 0) rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  // libseccomp returns negative errno values, hence the sign change.
  if (rc != 0) return makeError("seccomp rule: " + errnoText(-rc));
  UniqueFd fd(::memfd_create("vorna-seccomp", MFD_CLOEXEC));
  if (fd.get() < 0) return makeError("memfd_create: " + errnoText(errno));
  if ((rc = seccomp_export_bpf(ctx.get(), fd.get())) != 0)
    return makeError("seccomp export: " + errnoText(-rc));
  // The export leaves the offset at the end, where a reader would find nothing.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return makeError("lseek: " + errnoText(errno));
  return fd;
}
