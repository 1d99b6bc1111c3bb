// The agent's prompt: one Markdown text with the job's facts and the rules for answering.
#pragma once

#include <string>

#include "events.h"

// The bot's local commit address, for commits when git has no identity.
inline constexpr const char* kBotEmail = "vorna@localhost";

// "pull request #N", "issue #N" or "this event".
std::string describeItem(const Trigger& trigger);

// Whether the clone has the pull request's head branch checked out (the fetch
// or the checkout may have failed).
enum class HeadBranch { CheckedOut, NotCheckedOut };

// For a pull request with a head branch, a bullet under the clone says which
// branch the clone is on: the head branch, or the default branch when `head`
// says the head branch could not be checked out.
std::string buildPrompt(const Job& job, const std::string& workDir, HeadBranch head = HeadBranch::CheckedOut);
