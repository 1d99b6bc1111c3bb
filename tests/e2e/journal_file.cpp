/*
 * Opens a job journal's SQLite file directly, on a new connection for each call, to list its jobs
 * or run given SQL; an empty error string means success.
 */
#include "journal_file.h"

#include <sqlite3.h>

namespace e2e {

std::vector<JournalRow> journalRows(const std::string& file, std::string& error) {
  std::vector<JournalRow> rows;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  error.clear();
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "SELECT id, state, number, body_sha256, coalesce(failure, '') FROM jobs ORDER BY id",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    // A failed open still yields a handle holding the message, except when SQLite could not
    // allocate one.
    error = db ? sqlite3_errmsg(db) : "out of memory";
  } else {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      auto text = [&](int col) {
        const unsigned char* t = sqlite3_column_text(stmt, col);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
      };
      rows.push_back(
          {sqlite3_column_int64(stmt, 0), text(1), sqlite3_column_int64(stmt, 2), text(3), text(4)});
    }
    // An error after, say, two rows drops those two, so no partial list is returned.
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db);
      rows.clear();
    }
  }
  // Finalize first: sqlite3_close refuses with SQLITE_BUSY while a statement remains. Both accept
  // null.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

std::string journalExec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string error;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : "out of memory";
  } else {
    char* message = nullptr;
    // Stops at the first failing statement; earlier ones stay committed unless the SQL opened a
    // transaction.
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
      error = message ? message : "failed";
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return error;
}

}  // namespace e2e
