/*
 * Turns a message into FIELD=value strings and hands them to libsystemd, keeping no state between
 * calls. logPriority reads the severity out of the text itself, journalEntry builds the strings,
 * and sendToJournal points at their bytes without copying them, so the entry has to stay alive and
 * unchanged until the send returns.
 */
#include "base/log_journal.h"

#include <sys/uio.h>
#include <unistd.h>

// Without this, sd_journal_sendv adds CODE_FILE, CODE_LINE and CODE_FUNC of
// this unit to every entry: the same for every line, so of no use.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Removes "[job OWNER/REPO#N] " from the front, if it is there.
std::string_view withoutJobTag(std::string_view message) {
  if (!startsWith(message, "[job ")) return message;
  std::size_t end = message.find("] ");
  return end == std::string_view::npos ? message : message.substr(end + 2);
}

}  // namespace

int logPriority(std::string_view message) {
  std::string_view m = withoutJobTag(message);
  if (startsWith(m, "warning: ")) return kWarningPriority;
  if (startsWith(m, "[")) {
    std::size_t end = m.find("] ");
    // The bracketed name must be non-empty and hold no space. In "[mirror] warn: x" the bracket is
    // at 7 and the first space at 8, so it is a warning; "[a b] warn: x" has a space at 2 and
    // stays informational.
    if (end != std::string_view::npos && end > 1 && m.find(' ') > end &&
        startsWith(m.substr(end + 2), "warn: "))
      return kWarningPriority;
  }
  return kInfoPriority;
}

std::vector<std::string> journalEntry(std::string_view message, int priority, const LogFields* fields) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::vector<std::string> entry = {
      "MESSAGE=" + std::string(message),
      "PRIORITY=" + std::to_string(priority),
      "SYSLOG_IDENTIFIER=vorna-bot",
  };
  if (fields) {
    entry.push_back("VORNA_JOB=" + fields->job);
    entry.push_back("VORNA_REPOSITORY=" + fields->repository);
    entry.push_back("VORNA_ITEM=" + fields->item);
  }
  return entry;
}

Status journalReachable() {
  if (::access(kJournalSocket, W_OK) != 0)
    return makeError(std::string(kJournalSocket) + ": " + errnoText(errno));
  return okStatus();
}

Status sendToJournal(const std::vector<std::string>& entry) {
  std::vector<iovec> parts;
  parts.reserve(entry.size());
  for (const std::string& field : entry)
    parts.push_back(iovec{const_cast<char*>(field.data()), field.size()});
  int rc = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
  // The library returns a negative errno value rather than setting errno, hence the changed sign.
  if (rc < 0) return makeError("sd_journal_sendv: " + errnoText(-rc));
  return okStatus();
}
