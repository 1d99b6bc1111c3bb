// Reading the job journal's file the way an operator would, with SQLite
// itself rather than through the service's journal unit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

struct JournalRow {
  std::int64_t id = 0;
  std::string state;  // "waiting", "running", "done", "failed", "interrupted"
  std::int64_t number = 0;
  std::string digest;  // body_sha256
  std::string failure;
};

// Every job in the journal file, by id, read through a read-only connection.
// On failure, nothing and the reason in `error`.
std::vector<JournalRow> journalRows(const std::string& file, std::string& error);

// Runs SQL on the journal file behind the service's back, as any process of
// the service's user could; the error, or "" when it ran.
std::string journalExec(const std::string& file, const std::string& sql);

}  // namespace e2e
