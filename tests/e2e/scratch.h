// Scratch directories outside /tmp, for tests whose service runs commands in
// the job sandbox: a sandboxed command has a /tmp of its own, so what it must
// see cannot live there.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace e2e {

// TMPDIR points outside /tmp (VORNA_E2E_SCRATCH, under the build tree) for
// the life of the object: first of a fixture's bases, so that every scratch
// directory after it is made there.
struct ScratchOutsideTmp {
  std::string old;
  bool had = false;
  ScratchOutsideTmp() {
    if (const char* t = ::getenv("TMPDIR")) {
      old = t;
      had = true;
    }
    std::filesystem::create_directories(VORNA_E2E_SCRATCH);
    ::setenv("TMPDIR", VORNA_E2E_SCRATCH, 1);
  }
  ~ScratchOutsideTmp() {
    if (had) {
      ::setenv("TMPDIR", old.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
};

}  // namespace e2e
