// The log's way into the systemd journal (VORNA_LOG=journal): a line's
// priority, the fields it carries, and the send through libsystemd. Only this
// unit knows the journal's protocol.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// What a job's lines carry as journal fields, so that journalctl can pick
// them out: VORNA_JOB (the job's number), VORNA_REPOSITORY (OWNER/REPO) and
// VORNA_ITEM (OWNER/REPO#N).
struct LogFields {
  std::string job;
  std::string repository;
  std::string item;
};

// syslog priorities: a fatal line is critical (2), a warning a warning (4),
// every other line informational (6).
inline constexpr int kFatalPriority = 2;
inline constexpr int kWarningPriority = 4;
inline constexpr int kInfoPriority = 6;

// A line's priority: warnings are the lines that start with "warning: " and
// those of a part that start "[PART] warn: " ("[mirror] warn: ..."), either of
// them after a job's tag "[job OWNER/REPO#N] ".
int logPriority(std::string_view message);

// The journal entry of one line, as FIELD=value texts: MESSAGE (without a
// final line feed), PRIORITY, SYSLOG_IDENTIFIER=vorna-bot, and the job's
// fields when there are any.
std::vector<std::string> journalEntry(std::string_view message, int priority, const LogFields* fields);

// Where journald takes entries.
inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// Whether the journal's socket is there to be written to. A send to a
// missing socket is dropped without an error (libsystemd's choice), so this
// is asked first.
Status journalReachable();

// Sends one entry to the journal's socket; the error says why it could not.
Status sendToJournal(const std::vector<std::string>& entry);
