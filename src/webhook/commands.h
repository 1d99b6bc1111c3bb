// Commands to vorna on Gitea: a new comment whose first line is exactly
// "@vorna stop", "@vorna cancel" or "@vorna retry" (VORNA_COMMANDS). Which
// delivery is one is decided here, before the summons rules; what it does is
// carried out here too, against the queue, the journal and the feedback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gitea/events.h"
#include "webhook/triggers.h"

class Feedback;
struct Config;
struct JournalEntry;
class JobJournal;
class JobQueue;
class Metrics;

enum class CommandKind { Stop, Retry };

struct Command {
  CommandKind Kind = CommandKind::Stop;
  std::string Word;         // as the comment has it, lower case: "stop", "cancel" or "retry"
  std::string Repo;         // the item's repository, owner/name
  std::int64_t Number = 0;  // the or pull request's number
  std::int64_t CommentID = 0;
};

// The command a delivery is: a comment `created` (an edit never) whose first
// line, blanks trimmed, is "@vorna" and one of the words, in any letter case,
// and nothing else. Nothing for anything else, and for vorna's own comments.
std::optional<Command> commandOf(EventKind kind, const GiteaEvent& event);

// "stop" (for cancel too) or "retry": the command as its log line and metric name it.
const char* commandName(CommandKind kind);

// What carrying out a command needs; the queue and the journal always, the others when configured.
struct CommandServices {
  JobQueue* queue = nullptr;
  JobJournal* journal = nullptr;
  Feedback* feedback = nullptr;
  Metrics* metrics = nullptr;
};

// Ends the item's waiting jobs stopped and asks its running job to stop,
// `sender` (a login from the delivery) its sender. Logs
// "[command] stop on O/R#N by @alice: stopping job 41 (running 3m12s) and 1
// waiting job" or "... : nothing to stop", reacts to the command's comment
// with +1 or confused, and counts it.
void carryOutStop(const Command& command, const std::string& sender, const CommandServices& services);

// What came of a command: its line "[command] COMMAND on O/R#N by @LOGIN:
// TEXT", the reaction on its comment (+1 for the outcomes "stopped" and
// "queued", confused for the others) and its count.
void answerCommand(const Command& command, const std::string& sender, const CommandServices& services,
                   const std::string& text, std::string_view outcome);

// The prompt's section of a retry of `earlier`: which job it runs again, how
// that one ended (its failure text as the failure comment shows it, the
// secrets of `cfg` hidden) and the branch its unfinished work was saved to.
std::string retryNote(const JournalEntry& earlier, const Config& cfg);
