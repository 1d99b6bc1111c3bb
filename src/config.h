// The service's settings, read from the environment once at start-up.
#pragma once

#include <string>
#include <vector>

#include "log.h"

struct Config {
  std::string ListenAddr;                 // "host:port"; an empty host means every interface
  std::string WorkspaceRoot;              // empty: the system's temporary directory
  Duration JobTimeout{};                  // time limit of one agent run
  int WorkerCount = 1;                    // jobs that may run at once, 1 to 64
  std::string WebhookSecret;              // deliveries are signed with it
  std::vector<std::string> AllowedUsers;  // logins that may summon the bot; empty: everyone
  std::string RepoCache;                  // directory of the repository mirrors; empty: none
};

// The variable's value when it is non-empty, else the default.
std::string envOr(const char* name, const std::string& fallback);

// The path, or "$TMPDIR (default)" ("/tmp (default)") when it is empty.
std::string displayPath(const std::string& path);

// Where workspaces go when WorkspaceRoot is empty: $TMPDIR, else "/tmp".
std::string systemTempDir();

// "alice, Bob ,carol" -> {"alice", "Bob", "carol"}; empty entries dropped.
std::vector<std::string> parseLoginList(const std::string& text);

// Reads the settings in order (listen address, workspace root, time limit,
// workers, secret, allowed users, repository cache), then creates the
// workspace root and the repository cache. Ends the process on a fatal condition.
Config loadConfig();
