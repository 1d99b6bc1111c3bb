#include "service/secrets.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

extern char** environ;

namespace {

char* entryOf(const std::string& name) {
  for (char** e = environ; e && *e; e++)
    if (std::strncmp(*e, (name + "=").c_str(), name.size() + 1) == 0) return *e;
  return nullptr;
}

}  // namespace

TEST(Secrets, ScrubWipesTheValueInPlaceAndUnsets) {
  const std::string value = "hunter2-value";
  ASSERT_EQ(::setenv("VORNA_SCRUB_TEST", value.c_str(), 1), 0);
  ASSERT_EQ(::setenv("VORNA_SCRUB_TEST_LONGER", "kept", 1), 0);
  char* entry = entryOf("VORNA_SCRUB_TEST");
  ASSERT_NE(entry, nullptr);
  rememberStartupEnvironment();

  scrubSecretFromEnvironment("VORNA_SCRUB_TEST");
  EXPECT_EQ(std::getenv("VORNA_SCRUB_TEST"), nullptr);
  // The string itself (still where it was) no longer holds the value.
  const size_t nameLength = std::strlen("VORNA_SCRUB_TEST=");
  EXPECT_EQ(std::string(entry, nameLength), "VORNA_SCRUB_TEST=");
  EXPECT_EQ(std::string(entry + nameLength, value.size()), std::string(value.size(), '\0'));
  // Only that name: not one it is the beginning of.
  ASSERT_NE(std::getenv("VORNA_SCRUB_TEST_LONGER"), nullptr);
  EXPECT_STREQ(std::getenv("VORNA_SCRUB_TEST_LONGER"), "kept");

  // Harmless again, and for a name that was never set.
  scrubSecretFromEnvironment("VORNA_SCRUB_TEST");
  scrubSecretFromEnvironment("VORNA_SCRUB_TEST_NEVER_SET");
  EXPECT_STREQ(std::getenv("VORNA_SCRUB_TEST_LONGER"), "kept");
  ::unsetenv("VORNA_SCRUB_TEST_LONGER");
}

TEST(Secrets, UndumpableProcess) {
  // In a child, so that this process stays as it was.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::prctl(PR_GET_DUMPABLE) != 1) ::_exit(2);
    if (!makeUndumpable().ok()) ::_exit(3);
    ::_exit(::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
