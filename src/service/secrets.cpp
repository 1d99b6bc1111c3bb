#include "service/secrets.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The start-up entries; written once, before any other thread exists.
std::vector<char*>& startupEntries() {
  static std::vector<char*> entries;
  return entries;
}

// Zeroes the value of an entry "NAME=value"; explicit_bzero, so that the
// writes cannot be dropped as dead stores.
void wipeValue(char* entry, const std::string& prefix) {
  if (std::strncmp(entry, prefix.c_str(), prefix.size()) != 0) return;
  char* value = entry + prefix.size();
  ::explicit_bzero(value, std::strlen(value));
}

}  // namespace

void rememberStartupEnvironment() {
  auto& entries = startupEntries();
  entries.clear();
  for (char** e = environ; e && *e; e++) entries.push_back(*e);
}

void scrubSecretFromEnvironment(const char* name) {
  const std::string prefix = std::string(name) + "=";
  for (char* entry : startupEntries()) wipeValue(entry, prefix);
  // Entries set later (setenv copies them to the heap) are in environ only.
  for (char** e = environ; e && *e; e++) wipeValue(*e, prefix);
  ::unsetenv(name);
}

Status makeUndumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return makeError("prctl PR_SET_DUMPABLE: " + errnoText(errno));
  return okStatus();
}
