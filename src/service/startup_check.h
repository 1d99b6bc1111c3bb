// `vorna-bot --check`: the settings read as a start-up reads them, then what
// a start-up would try, one line per check on standard output, without
// listening. A new check is one more entry in startupChecks().
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "settings/config.h"

enum class CheckState {
  Ok,
  Off,      // not configured: nothing to try
  Warning,  // works, but not as it should (running as root)
  Skipped,  // cannot be tried now (the running service holds what it would open)
  Failed,   // a start-up would stop here, or every job would fail
};

struct CheckResult {
  CheckState state = CheckState::Ok;
  std::string detail;
};

struct StartupCheck {
  std::string name;
  std::function<CheckResult(const Config& cfg, const Environment& env)> run;
};

// In the order they are tried: log output, user, workspace, repository
// cache, job journal, git and claude on PATH, the agent's gitea MCP server,
// the sandbox, Gitea's token.
std::vector<StartupCheck> startupChecks();

// "ok      NAME: DETAIL" (also "off", "warning", "skipped", "FAILED").
std::string checkLine(const std::string& name, const CheckResult& result);

// Reads the settings from env (a failure is the one line "FAILED  settings:
// ..."), then runs every check, writing a line each to out. Returns the exit
// status: 0 when none failed, else 1.
int runStartupChecks(const Environment& env, std::ostream& out,
                     const std::vector<StartupCheck>& checks = startupChecks());
