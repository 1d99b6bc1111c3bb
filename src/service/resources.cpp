#include "service/resources.h"

#include <malloc.h>
#include <sys/resource.h>

void raiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

void returnLargeBuffersToTheSystem() {
  // A fixed threshold also stops glibc from raising it after large blocks are
  // freed, which would keep the next ones in its heaps.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}
