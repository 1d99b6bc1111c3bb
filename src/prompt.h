// The agent's prompt: one Markdown text with the job's facts and the rules for answering.
#pragma once

#include <string>

#include "events.h"

// The bot's local commit address, for commits when git has no identity.
inline constexpr const char* kBotEmail = "vorna@localhost";

// "pull request #N", "issue #N" or "this event".
std::string describeItem(const Trigger& trigger);

std::string buildPrompt(const Job& job, const std::string& workDir);
