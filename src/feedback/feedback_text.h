// The texts vorna posts on an issue or pull request (Markdown). Pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "gitea/events.h"
#include "jobs/agent_report.h"
#include "jobs/job.h"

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

// A job's failure text in its fence, as failureCommentText shows it (Elapsed
// and the branch unused), with " (cut)" after the fence when it was cut.
std::string failureBlock(const FailureReport& report);

// Who summoned vorna on the item and why, as the tracking comment names them.
struct TrackingIntro {
  std::string Summoner;  // the login; named without a mention, so nobody is notified
  std::string Reason;    // the trigger's reason: "mention", "assigned", ...
  std::string Branch;    // a pull request's head branch; empty otherwise
};

// Who summoned the job and why, and its pull request's branch.
TrackingIntro trackingIntro(const Job& job);

// Where a job is, as its tracking comment shows it.
enum class TrackingPhase { Queued, QueuedAgain, Working, Finished, Failed, Interrupted, Stopped };

struct TrackingState {
  TrackingPhase Phase = TrackingPhase::Queued;
  std::size_t Ahead = 0;                          // queued: jobs that will run before this one
  std::chrono::system_clock::time_point Since{};  // working: when it started
  Duration TimeLimit{};                           // working: the agent's time limit
  std::int64_t ContinuingJob = 0;   // working: the job whose agent session it continues; 0: none
  std::optional<Duration> Elapsed;  // ended; unknown for a job found interrupted at start-up
  // Failed: the failure text with what it must not show and the branch its
  // unfinished work was saved to (Elapsed unused); the secrets also apply to
  // the agent's final message.
  FailureReport Failure;
  std::optional<AgentReport> Report;  // ended: what the agent reported, when it was read
  std::string StoppedBy;              // stopped: the login of the stop command's sender
  std::string Skipped;                // finished: why the job ended before the agent ("disabled by ...")
  // Ended: sentences for the repository's owner, such as the repository
  // file's warnings ("warning: .gitea/vorna.yaml: line 3: ...").
  std::vector<std::string> Notices;
  // Ended, with VORNA_EGRESS=allowlist: destinations the egress proxy refused, with their counts.
  std::map<std::string, int> Blocked;

  bool ended() const { return Phase >= TrackingPhase::Finished; }
};

// A state of that phase, nothing else filled in; Ahead for a queued one.
TrackingState trackingState(TrackingPhase phase, std::size_t ahead = 0);

// "queued", "queued-again", "working", "finished", "failed", "interrupted" or "stopped": the
// state as the tracking comment's log lines name it.
const char* trackingPhaseName(TrackingPhase phase);

// The tracking comment's whole text in a state: the first line
// ("⏳ Queued (2 ahead)", "🔧 Working since 14:05 UTC (time limit 20m)",
// "✅ Finished in 4m12s", "❌ Failed after 3m5s", "⚠️ Interrupted after
// 1m2s: ...", "⏹️ Stopped by alice after 3m12s", or "⏹️ Stopped by alice
// before it started" without an elapsed time; an ended one adds " · 23 turns
// · $0.83" with the agent's report), then who summoned vorna and why, the
// branch of a pull request, and for a failure the failure text as
// failureCommentText shows it, for a success the agent's final message shown
// the same way, for a stop the branch its unfinished work was saved to.
std::string trackingCommentText(const TrackingIntro& intro, const TrackingState& state);

// The comment on a summons refused because the queue is full.
std::string busyCommentText(std::size_t waiting);

// The comment on a summons refused because the day's agent budget (such as "$20") is spent.
std::string budgetCommentText(const std::string& budgetText);

// The comment on a job the service was stopped in the middle of.
std::string interruptedCommentText();

// Inserts U+200B after each "@" that comes directly before "vorna" (ASCII
// letters in any case), so the text never mentions the bot.
std::string escapeMentions(std::string_view text);
