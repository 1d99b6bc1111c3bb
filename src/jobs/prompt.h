// The agent's prompt: one Markdown text with the job's facts and the rules for answering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gitea/events.h"
#include "jobs/job.h"

// The bot's local commit address, for commits when git has no identity.
inline constexpr const char* kBotEmail = "vorna@localhost";

// "pull request #N", "issue #N" or "this event".
std::string describeItem(const Trigger& trigger);

// The prompt is one argument of the agent's command line, and Linux refuses
// an argument of this many bytes or more (its terminating NUL included).
inline constexpr std::size_t kMaxArgumentBytes = 131072;

// Whether the clone has the pull request's head branch checked out (the fetch
// or the checkout may have failed).
enum class HeadBranch { CheckedOut, NotCheckedOut };

// The prompt, every NUL in it turned into U+FFFD (a NUL would end the
// argument there). When it would reach kMaxArgumentBytes, the triggering text
// is cut at a character boundary so that the whole prompt fits, and a line
// after the cut says so and where to read the text whole (the source link).
// For a pull request with a head branch, a bullet under the clone says which
// branch the clone is on: the head branch, or the default branch when `head`
// says the head branch could not be checked out.
// `sections` (each a Markdown text with its own heading) follow vorna's own
// text, in order; they count toward the bound like the rest.
std::string buildPrompt(const Job& job, const std::string& workDir, HeadBranch head,
                        const std::vector<std::string>& sections = {});

// The section of the repository's own instructions from its file at `path`
// on `branch`, marked as the repository's.
std::string repoInstructionsSection(const std::string& path, const std::string& branch,
                                    std::string_view instructions);

// The most of the clone's CLAUDE.md that reaches the agent.
inline constexpr std::size_t kMaxClaudeMdBytes = 32768;

// What the agent is given of the clone's CLAUDE.md when the CLI does not
// read it itself (--setting-sources user): its text under a heading, cut at
// a character boundary within kMaxClaudeMdBytes with a line that says so
// when `cut` or longer. "" for an empty text.
std::string claudeMdText(std::string_view text, bool cut);

// The section of a job that continues the agent session of job `earlier`:
// what is new since then (the summons above, and how the clone's HEAD moved
// from `thenHead` to `nowHead`; either may be "" when unknown).
std::string continuingSection(std::int64_t earlier, const std::string& thenHead, const std::string& nowHead);
