// Waiting rows written straight into a journal file, as a journal filled
// while the service was down holds them: signed issue summonses, all in one
// transaction. Header-only, for the tests and the start-up benchmark.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/digest.h"

namespace testing_support {

// Issue #number opened by alice on acme/api, mentioning the bot.
inline std::string issueSummonsBody(std::int64_t number) {
  return R"({"action":"opened","issue":{"number":)" + std::to_string(number) +
         R"(,"title":"Item","body":"@vorna go","user":{"login":"alice"}},)"
         R"("repository":{"full_name":"acme/api"},"sender":{"login":"alice"}})";
}

// Rows for issues #first to #first+count-1, signed with `secret`, into the
// journal `file` (which must have its schema); the error, or "" when written.
inline std::string writeWaitingRows(const std::string& file, std::int64_t first, std::int64_t count,
                                    const std::string& secret) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  std::string error;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(
          db,
          "INSERT INTO jobs (state, accepted_at, event_type, body, signature, body_sha256, "
          "repository, number, reason, sender, title, branch, html_url) VALUES ('waiting', ?1, "
          "'issues', ?2, ?3, ?4, 'acme/api', ?5, 'mention', 'alice', 'Item', '', '')",
          -1, &st, nullptr) != SQLITE_OK)
    error = db ? sqlite3_errmsg(db) : "out of memory";
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  for (std::int64_t n = first; error.empty() && n < first + count; n++) {
    const std::string body = issueSummonsBody(n);
    const std::string signature = hmacSha256Hex(secret, body);
    const std::string digest = sha256Hex(body);
    sqlite3_bind_int64(st, 1, now);
    sqlite3_bind_blob(st, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, signature.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, digest.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 5, n);
    if (sqlite3_step(st) != SQLITE_DONE) error = sqlite3_errmsg(db);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (error.empty() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    error = sqlite3_errmsg(db);
  sqlite3_close(db);
  return error;
}

}  // namespace testing_support
