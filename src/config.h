// The service's settings, read from the environment once at start-up.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "log.h"

struct Config {
  std::string ListenAddr;                 // "host:port"; an empty host means every interface
  std::string WorkspaceRoot;              // empty: the system's temporary directory
  Duration JobTimeout{};                  // time limit of one agent run
  std::string WebhookSecret;              // deliveries are signed with it
  std::vector<std::string> AllowedUsers;  // logins that may summon the bot; empty: everyone
  bool RequirePush = false;               // a summons counts only from a sender not shown unable to push
};

// The variable's value when it is non-empty, else the default.
std::string envOr(const char* name, const std::string& fallback);

// The path, or "$TMPDIR (default)" ("/tmp (default)") when it is empty.
std::string displayPath(const std::string& path);

// Where workspaces go when WorkspaceRoot is empty: $TMPDIR, else "/tmp".
std::string systemTempDir();

// "alice, Bob ,carol" -> {"alice", "Bob", "carol"}; empty entries dropped.
std::vector<std::string> parseLoginList(const std::string& text);

// An on/off setting: true, false, 1, 0, yes or no, in any letter case.
Result<bool> parseSwitch(const std::string& text);

// Reads the settings in order (listen address, workspace root, time limit,
// secret, allowed users, push gate), then creates the workspace root. Ends the process on a fatal condition.
Config loadConfig();
