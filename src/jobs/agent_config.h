// What the agent CLI's own configuration says about the tools a job's prompt
// relies on: the MCP server through which the agent comments and opens pull
// requests on Gitea (named "gitea", as the prompt names its tools).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "settings/config.h"

inline constexpr const char* kGiteaMcpServer = "gitea";

// The file the CLI keeps its user settings in: $CLAUDE_CONFIG_DIR/.claude.json,
// else $HOME/.claude.json, else the passwd home's.
std::string agentConfigFile(const Environment& env);

// Whether the configuration in `file` registers an MCP server named gitea for
// every directory (the user scope, which a job's fresh clone gets: the local
// scope is per directory). The error says why not, such as "no such file",
// "not JSON" or "its MCP servers are: github".
Status giteaMcpRegistered(const std::string& file);
