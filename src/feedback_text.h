// The texts vorna posts on an issue or pull request (Markdown). Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"

// At most this many bytes of a failure text are shown.
inline constexpr std::size_t kFailureTextLimit = 2000;

struct FailureReport {
  Duration Elapsed{};                // how long the job ran
  std::string Failure;               // the job's error text, as in its FAILED line
  std::string WorkspacePath;         // the job's workspace: shown as <workspace>
  std::string WorkspaceRoot;         // the directory of all workspaces: shown as <workspace root>
  std::vector<std::string> Secrets;  // texts never shown (token, webhook secret): shown as <redacted>
  std::string SavedBranch;           // where the unfinished work was pushed at the time limit; empty: nowhere
  std::string SavedBranchURL;        // that branch's page on Gitea; empty: not known
};

// The comment on a failed job: that vorna could not finish it, the elapsed
// time, the failure text in a fenced code block, where the details are, and
// how to retry; with a saved branch, instead of the retry, the branch (a link
// to its page when there is one) and how to continue from it. The failure
// text is made valid UTF-8 (bad bytes and control characters other than tab
// and line feed become U+FFFD, CR LF becomes LF), the secrets and the
// (absolute) workspace paths are replaced, every "@" directly before "vorna"
// in any letter case gets a zero-width space after it, and then the text is
// cut at kFailureTextLimit bytes on a character boundary. The fence is longer
// than any run of backticks in the text.
std::string failureCommentText(const FailureReport& report);

// The comment on a summons refused because the queue is full.
std::string busyCommentText(std::size_t waiting);

// The comment on a summons refused because the day's agent budget (such as "$20") is spent.
std::string budgetCommentText(const std::string& budgetText);

// The comment on a job the service was stopped in the middle of.
std::string interruptedCommentText();

// Inserts U+200B after each "@" that comes directly before "vorna" (ASCII
// letters in any case), so the text never mentions the bot.
std::string escapeMentions(std::string_view text);
