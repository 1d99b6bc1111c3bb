#include "journal/journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "base/unique_fd.h"

namespace {

// The schema, as the steps that lead to each version: a new journal takes
// them all, an older one those past its PRAGMA user_version, each step in one
// transaction that also sets the version it reaches. A step, once released,
// never changes; a new one goes at the end.
//
// Version 1. Times are Unix milliseconds, so that `datetime(accepted_at / 1000,
// 'unixepoch')` shows them; the body is kept while the job may still have to be
// rebuilt and dropped when it ends (its signature too), the digest as long as
// the row.
constexpr const char* kSchema = R"sql(
CREATE TABLE jobs (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  state       TEXT NOT NULL CHECK (state IN ('waiting', 'running', 'done', 'failed', 'interrupted')),
  accepted_at INTEGER NOT NULL,
  started_at  INTEGER,
  finished_at INTEGER,
  elapsed_ms  INTEGER,
  failure     TEXT,
  event_type  TEXT NOT NULL,
  body        BLOB,
  signature   TEXT,
  body_sha256 TEXT NOT NULL,
  repository  TEXT NOT NULL,
  number      INTEGER NOT NULL,
  reason      TEXT NOT NULL,
  sender      TEXT NOT NULL,
  title       TEXT NOT NULL,
  branch      TEXT NOT NULL,
  html_url    TEXT NOT NULL
);
CREATE INDEX jobs_by_state ON jobs (state, id);
CREATE INDEX jobs_by_digest ON jobs (body_sha256, accepted_at);
CREATE INDEX jobs_by_end ON jobs (finished_at) WHERE finished_at IS NOT NULL;
)sql";

// Version 2: what the agent reported of its run, NULL for jobs without a report.
constexpr const char* kAgentReportColumns = R"sql(
ALTER TABLE jobs ADD COLUMN agent_turns INTEGER;
ALTER TABLE jobs ADD COLUMN agent_cost_usd REAL;
ALTER TABLE jobs ADD COLUMN agent_input_tokens INTEGER;
ALTER TABLE jobs ADD COLUMN agent_output_tokens INTEGER;
ALTER TABLE jobs ADD COLUMN agent_cache_read_tokens INTEGER;
ALTER TABLE jobs ADD COLUMN agent_cache_write_tokens INTEGER;
ALTER TABLE jobs ADD COLUMN agent_session TEXT;
ALTER TABLE jobs ADD COLUMN agent_subtype TEXT;
ALTER TABLE jobs ADD COLUMN agent_result TEXT;
)sql";

// Version 3: the id of the job's tracking comment on Gitea, so that a restart
// edits the same comment.
constexpr const char* kCommentIdColumn = R"sql(
ALTER TABLE jobs ADD COLUMN comment_id INTEGER;
)sql";

// Version 4: the blob id of the repository's own file a job ran with, and the
// job whose agent session it continued; NULL for none.
constexpr const char* kRunFactColumns = R"sql(
ALTER TABLE jobs ADD COLUMN repo_config_blob TEXT;
ALTER TABLE jobs ADD COLUMN resumed_from INTEGER;
)sql";

// Version 5: the end state 'stopped' (a stop command ended the job) and who
// sent it, and the job a retry command queued again. SQLite cannot change a
// CHECK in place: the table is made again with every column of version 4, in
// its order, its rows and its AUTOINCREMENT counter carried over.
constexpr const char* kStoppedState = R"sql(
CREATE TABLE jobs_new (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  state       TEXT NOT NULL CHECK (state IN ('waiting', 'running', 'done', 'failed', 'interrupted', 'stopped')),
  accepted_at INTEGER NOT NULL,
  started_at  INTEGER,
  finished_at INTEGER,
  elapsed_ms  INTEGER,
  failure     TEXT,
  event_type  TEXT NOT NULL,
  body        BLOB,
  signature   TEXT,
  body_sha256 TEXT NOT NULL,
  repository  TEXT NOT NULL,
  number      INTEGER NOT NULL,
  reason      TEXT NOT NULL,
  sender      TEXT NOT NULL,
  title       TEXT NOT NULL,
  branch      TEXT NOT NULL,
  html_url    TEXT NOT NULL,
  agent_turns INTEGER,
  agent_cost_usd REAL,
  agent_input_tokens INTEGER,
  agent_output_tokens INTEGER,
  agent_cache_read_tokens INTEGER,
  agent_cache_write_tokens INTEGER,
  agent_session TEXT,
  agent_subtype TEXT,
  agent_result TEXT,
  comment_id INTEGER,
  repo_config_blob TEXT,
  resumed_from INTEGER,
  stopped_by TEXT,
  retry_of INTEGER
);
INSERT INTO jobs_new (id, state, accepted_at, started_at, finished_at, elapsed_ms, failure, event_type, body,
  signature, body_sha256, repository, number, reason, sender, title, branch, html_url, agent_turns,
  agent_cost_usd, agent_input_tokens, agent_output_tokens, agent_cache_read_tokens, agent_cache_write_tokens,
  agent_session, agent_subtype, agent_result, comment_id, repo_config_blob, resumed_from)
SELECT id, state, accepted_at, started_at, finished_at, elapsed_ms, failure, event_type, body,
  signature, body_sha256, repository, number, reason, sender, title, branch, html_url, agent_turns,
  agent_cost_usd, agent_input_tokens, agent_output_tokens, agent_cache_read_tokens, agent_cache_write_tokens,
  agent_session, agent_subtype, agent_result, comment_id, repo_config_blob, resumed_from FROM jobs;
DELETE FROM sqlite_sequence WHERE name = 'jobs_new';
INSERT INTO sqlite_sequence (name, seq) SELECT 'jobs_new', seq FROM sqlite_sequence WHERE name = 'jobs';
DROP TABLE jobs;
ALTER TABLE jobs_new RENAME TO jobs;
CREATE INDEX jobs_by_state ON jobs (state, id);
CREATE INDEX jobs_by_digest ON jobs (body_sha256, accepted_at);
CREATE INDEX jobs_by_end ON jobs (finished_at) WHERE finished_at IS NOT NULL;
)sql";

// Version 6: the branch a job's unfinished work was saved to, which a retry names.
constexpr const char* kSavedBranchColumn = R"sql(
ALTER TABLE jobs ADD COLUMN saved_branch TEXT;
)sql";

// Step i leads to version i + 1.
constexpr const char* kSteps[] = {kSchema,         kAgentReportColumns, kCommentIdColumn,
                                  kRunFactColumns, kStoppedState,       kSavedBranchColumn};
static_assert(std::size(kSteps) == Journal::kSchemaVersion);

// The columns readEntry() expects, in its order.
constexpr const char* kColumns =
    "id, state, accepted_at, started_at, finished_at, elapsed_ms, failure, event_type, repository, number, "
    "reason, sender, title, branch, html_url, agent_turns, agent_cost_usd, agent_input_tokens, "
    "agent_output_tokens, agent_cache_read_tokens, agent_cache_write_tokens, agent_session, agent_subtype, "
    "agent_result, comment_id, repo_config_blob, resumed_from, stopped_by, retry_of, saved_branch";

// The states a retry command may queue again.
constexpr const char* kRetryableStates = "('failed', 'interrupted', 'stopped')";

constexpr const char* kFinishedStates = "('done', 'failed', 'interrupted', 'stopped')";

// Waits this long for a lock another process (an operator's sqlite3 writing)
// holds before reporting it; readers never block us in WAL mode.
constexpr int kBusyTimeoutMs = 2000;

std::int64_t toMs(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

WallTime fromMs(std::int64_t ms) {
  return WallTime(std::chrono::milliseconds(ms));
}

std::int64_t toMs(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::optional<JobState> parseState(std::string_view s) {
  for (JobState st : {JobState::Waiting, JobState::Running, JobState::Done, JobState::Failed,
                      JobState::Interrupted, JobState::Stopped})
    if (s == jobStateName(st)) return st;
  return std::nullopt;
}

// SQLite's message for the connection's last error, with the system's reason
// when a file operation failed ("disk I/O error: read-only file system").
std::string reasonOf(sqlite3* db) {
  std::string reason = sqlite3_errmsg(db);
  const int primary = sqlite3_extended_errcode(db) & 0xff;
  const int sys = sqlite3_system_errno(db);
  if ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && sys != 0) reason += ": " + errnoText(sys);
  return reason;
}

// A prepared statement, finalized with its owner; reset after each use so it
// holds no read transaction open.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int prepare(sqlite3* db, const std::string& sql) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    return sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// One use of a prepared statement: binds, steps, reads, and resets it when done.
class Use {
 public:
  explicit Use(const Statement& s) : stmt_(s.get()) {}
  ~Use() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  Use& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Use& bind(int i, std::string_view v) {
    // A null pointer would bind NULL rather than an empty text.
    sqlite3_bind_text(stmt_, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Use& bindBlob(int i, std::string_view v) {
    sqlite3_bind_blob(stmt_, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Use& bindNull(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  int step() { return sqlite3_step(stmt_); }

  Use& bind(int i, double v) {
    sqlite3_bind_double(stmt_, i, v);
    return *this;
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string text(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    const int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* stmt_;
};

// Owns the directory's lock: one process per journal, for as long as it is open.
struct DirLock {
  int fd = -1;
  ~DirLock() {
    if (fd >= 0) ::close(fd);
  }
};

struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close(db); }
};

// The journal's file as opened, to tell whether its path still names it.
// Closed only after SQLite's connection: closing any descriptor of a file
// drops the process's POSIX locks on it, SQLite's included.
struct FileIdentity {
  int fd = -1;
  ~FileIdentity() {
    if (fd >= 0) ::close(fd);
  }
};

// The journal's files: the database and the side files SQLite makes beside it.
constexpr const char* kFileSuffixes[] = {"", "-wal", "-shm"};

// What kind of file a non-regular one is, for the error.
const char* fileKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

}  // namespace

const char* jobStateName(JobState state) {
  switch (state) {
    case JobState::Waiting:
      return "waiting";
    case JobState::Running:
      return "running";
    case JobState::Done:
      return "done";
    case JobState::Failed:
      return "failed";
    case JobState::Interrupted:
      return "interrupted";
    case JobState::Stopped:
      return "stopped";
  }
  return "unknown";
}

NullJournal& NullJournal::instance() {
  static NullJournal none;
  return none;
}

struct Journal::Impl {
  std::string path;
  // Declared in the order of release, last first: the statements, then the
  // connection (which does not close with live statements), then the file,
  // then the lock.
  DirLock lock;
  FileIdentity file;
  Connection conn;
  sqlite3* db = nullptr;  // conn's
  std::mutex mu;          // one connection, one caller at a time
  // The last write failed for want of space; read without the mutex, so that
  // a health check never waits for a write's sync.
  mutable std::atomic<bool> diskFull{false};

  Statement begin, commit, rollback;
  Statement findDigest, countWaiting, countItemWaiting, insert, start, finish, listState, listFinished,
      waitingBodies, runningBodies, findCopy, abandonWaiting, interruptRunning, prune, costSince, setComment,
      setFacts, stopWaiting, findRetryable, forgetBodies;

  Error fail(const std::string& what) const { return makeError("journal " + path + ": " + what); }
  Error failSql(const std::string& op) const {
    if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL) diskFull = true;
    return fail(op + ": " + reasonOf(db));
  }
  // After a write reached the disk.
  void wrote() const { diskFull = false; }

  // How long the body and signature of a job that did not end done stay, for
  // a retry; zero: none stays.
  std::atomic<std::int64_t> keepBodiesMs{0};
  bool keepsBodies() const { return keepBodiesMs > 0; }

  Status checkFiles(const std::string& dir) const;
  std::optional<std::string> fileChanged() const;

  // Runs SQL without results, for the set-up.
  Status exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(reasonOf(db));
    return okStatus();
  }

  // The single integer a query returns.
  Result<std::int64_t> queryInt(const char* sql) {
    Statement s;
    if (s.prepare(db, sql) != SQLITE_OK) return fail(reasonOf(db));
    Use u(s);
    if (u.step() != SQLITE_ROW) return fail(reasonOf(db));
    return u.integer(0);
  }

  Status setUp();
  Status prepareAll();

  // A write transaction: BEGIN IMMEDIATE takes the write lock at once, so a
  // transaction never fails half-way for want of it.
  class Transaction {
   public:
    explicit Transaction(Impl& j) : j_(j) {}
    ~Transaction() {
      if (open_) Use(j_.rollback).step();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool begin() { return open_ = Use(j_.begin).step() == SQLITE_DONE; }
    bool commit() {
      if (Use(j_.commit).step() == SQLITE_DONE) {
        open_ = false;
        return true;
      }
      // A failed COMMIT may leave the transaction open (busy) or already rolled back.
      open_ = sqlite3_get_autocommit(j_.db) == 0;
      return false;
    }

   private:
    Impl& j_;
    bool open_ = false;
  };

  JournalEntry readEntry(const Use& u, bool withBody) const;
  Result<std::vector<JournalEntry>> collect(const Statement& s, const std::string& op,
                                            std::optional<std::string_view> state, bool withBody);
  Status transition(std::int64_t id, const std::string& op, JobState to, WallTime end,
                    std::optional<Duration> elapsed, std::string_view failure,
                    const AgentReport* report = nullptr, std::string_view stoppedBy = {});
};

Status Journal::Impl::setUp() {
  // Read before anything is written: a damaged or foreign file is reported
  // exactly as it was found.
  auto version = queryInt("PRAGMA user_version");
  if (!version.ok()) return version.error();
  if (version.value() > kSchemaVersion)
    return fail("schema version " + std::to_string(version.value()) +
                " is newer than this vorna-bot knows (" + std::to_string(kSchemaVersion) + ")");
  if (version.value() == 0) {
    auto tables = queryInt("SELECT count(*) FROM sqlite_schema");
    if (!tables.ok()) return tables.error();
    if (tables.value() != 0) return fail("not a vorna-bot journal (tables but no schema version)");
  } else {
    Statement check;
    if (check.prepare(db, "PRAGMA quick_check(1)") != SQLITE_OK) return fail(reasonOf(db));
    Use u(check);
    if (u.step() != SQLITE_ROW) return fail(reasonOf(db));
    std::string verdict = u.text(0);
    if (verdict != "ok") {
      // One line: "Page 2: btreeInitPage() returns error code 11".
      const std::string banner = "*** in database main ***\n";
      if (verdict.rfind(banner, 0) == 0) verdict.erase(0, banner.size());
      for (std::size_t at; (at = verdict.find('\n')) != std::string::npos;) verdict.replace(at, 1, "; ");
      return fail("damaged: " + verdict);
    }
  }

  {
    Statement mode;
    if (mode.prepare(db, "PRAGMA journal_mode = WAL") != SQLITE_OK) return fail(reasonOf(db));
    Use u(mode);
    if (u.step() != SQLITE_ROW) return fail(reasonOf(db));
    if (std::string m = u.text(0); m != "wal")
      return fail("cannot use write-ahead logging (journal mode " + m + ")");
  }
  // FULL in WAL mode syncs the log at every commit: a commit is on disk when
  // it returns (NORMAL would only sync at checkpoints).
  if (Status st = exec("PRAGMA synchronous = FULL"); !st.ok()) return st;
  for (std::int64_t v = version.value(); v < kSchemaVersion; v++) {
    if (Status st = exec("BEGIN IMMEDIATE"); !st.ok()) return st;
    const std::string step = std::string(kSteps[v]) + "PRAGMA user_version = " + std::to_string(v + 1) + ";";
    if (Status st = exec(step.c_str()); !st.ok()) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return st;
    }
    if (Status st = exec("COMMIT"); !st.ok()) return st;
  }
  return prepareAll();
}

Status Journal::Impl::prepareAll() {
  const std::string cols = kColumns;
  const std::pair<Statement*, std::string> all[] = {
      {&begin, "BEGIN IMMEDIATE"},
      {&commit, "COMMIT"},
      {&rollback, "ROLLBACK"},
      {&findDigest,
       "SELECT accepted_at FROM jobs WHERE body_sha256 = ?1 AND accepted_at > ?2 "
       "ORDER BY accepted_at LIMIT 1"},
      {&countWaiting, "SELECT count(*) FROM jobs WHERE state = 'waiting'"},
      // lower() folds ASCII letters only, as the queue's item does.
      {&countItemWaiting,
       "SELECT count(*) FROM jobs WHERE state = 'waiting' AND lower(repository) = lower(?1) AND number = ?2"},
      {&insert,
       "INSERT INTO jobs (state, accepted_at, event_type, body, body_sha256, repository, number, "
       "reason, sender, title, branch, html_url, signature, retry_of) "
       "VALUES ('waiting', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"},
      {&start, "UPDATE jobs SET state = 'running', started_at = ?2 WHERE id = ?1 AND state = 'waiting'"},
      {&finish,
       "UPDATE jobs SET state = ?2, finished_at = ?3, elapsed_ms = ?4, failure = ?5, body = CASE WHEN ?16 "
       "THEN body END, signature = CASE WHEN ?16 THEN signature END, agent_turns = ?6, agent_cost_usd = ?7, "
       "agent_input_tokens = ?8, agent_output_tokens = ?9, "
       "agent_cache_read_tokens = ?10, agent_cache_write_tokens = ?11, agent_session = ?12, "
       "agent_subtype = ?13, agent_result = ?14, stopped_by = ?15 "
       "WHERE id = ?1 AND state = 'running'"},
      {&stopWaiting,
       "UPDATE jobs SET state = 'stopped', finished_at = ?2, stopped_by = ?3, body = CASE WHEN ?4 THEN body "
       "END, signature = CASE WHEN ?4 THEN signature END WHERE id = ?1 AND state = 'waiting'"},
      {&findRetryable, "SELECT " + cols +
                           ", body, signature FROM jobs WHERE lower(repository) = lower(?1) AND " +
                           "number = ?2 AND state IN " + kRetryableStates + " ORDER BY id DESC LIMIT 1"},
      {&forgetBodies, std::string("UPDATE jobs SET body = NULL, signature = NULL WHERE state IN ") +
                          kRetryableStates + " AND body IS NOT NULL AND finished_at < ?1"},
      // Each cost as chargeableCostUsd counts it (NaN is stored as NULL), so
      // that a journal written before the report's bounds sums the same way.
      {&costSince,
       "SELECT total(CASE WHEN agent_cost_usd > 0 THEN min(agent_cost_usd, ?2) ELSE 0 END) FROM jobs "
       "WHERE finished_at >= ?1"},
      {&listState, "SELECT " + cols + " FROM jobs WHERE state = ?1 ORDER BY id"},
      {&listFinished, "SELECT " + cols + " FROM jobs WHERE state IN " + kFinishedStates +
                          " ORDER BY finished_at DESC, id DESC LIMIT " + std::to_string(kListedFinished)},
      {&waitingBodies, "SELECT " + cols + ", body, signature FROM jobs WHERE state = 'waiting' ORDER BY id"},
      {&runningBodies, "SELECT " + cols + ", body, signature FROM jobs WHERE state = 'running' ORDER BY id"},
      // Another job with the same body: waiting before it, running, or
      // accepted within the replay window.
      // A retry (?4 set) carries its original's body on purpose: only a job
      // waiting before it or running is its copy.
      {&findCopy,
       std::string("SELECT id FROM jobs WHERE body_sha256 = ?1 AND id != ?2 AND ((state = 'waiting' "
                   "AND id < ?2) OR state = 'running' OR (NOT ?4 AND state IN ") +
           kFinishedStates + " AND accepted_at > ?3)) ORDER BY id LIMIT 1"},
      {&abandonWaiting,
       "UPDATE jobs SET state = 'failed', started_at = ?2, finished_at = ?2, elapsed_ms = 0, failure = ?3, "
       "body = NULL, signature = NULL WHERE id = ?1 AND state = 'waiting'"},
      {&interruptRunning,
       "UPDATE jobs SET state = 'interrupted', finished_at = ?1, body = CASE WHEN ?2 THEN body END, "
       "signature = CASE WHEN ?2 THEN signature END WHERE state = 'running'"},
      {&setComment, "UPDATE jobs SET comment_id = ?2 WHERE id = ?1"},
      {&setFacts,
       "UPDATE jobs SET repo_config_blob = ?2, resumed_from = ?3, saved_branch = ?4 WHERE id = ?1"},
      {&prune, std::string("DELETE FROM jobs WHERE state IN ") + kFinishedStates + " AND finished_at < ?1"},
  };
  for (const auto& [stmt, sql] : all)
    if (stmt->prepare(db, sql) != SQLITE_OK) return fail(reasonOf(db));
  return okStatus();
}

JournalEntry Journal::Impl::readEntry(const Use& u, bool withBody) const {
  JournalEntry e;
  e.ID = u.integer(0);
  e.State = parseState(u.text(1)).value_or(JobState::Interrupted);  // the CHECK admits no other
  e.AcceptedAt = fromMs(u.integer(2));
  if (!u.isNull(3)) e.StartedAt = fromMs(u.integer(3));
  if (!u.isNull(4)) e.FinishedAt = fromMs(u.integer(4));
  if (!u.isNull(5)) e.Elapsed = std::chrono::milliseconds(u.integer(5));
  e.Failure = u.text(6);
  e.Job.EventType = u.text(7);
  e.Job.Repo = u.text(8);
  e.Job.Number = u.integer(9);
  e.Job.Reason = u.text(10);
  e.Job.Summoner = u.text(11);
  e.Job.Title = u.text(12);
  e.Job.Branch = u.text(13);
  e.Job.HTMLURL = u.text(14);
  if (!u.isNull(15)) {
    AgentReport r;
    r.turns = u.integer(15);
    r.costUsd = u.real(16);
    r.inputTokens = u.integer(17);
    r.outputTokens = u.integer(18);
    r.cacheReadTokens = u.integer(19);
    r.cacheWriteTokens = u.integer(20);
    r.sessionId = u.text(21);
    r.subtype = u.text(22);
    r.finalMessage = u.text(23);
    r.complete = !r.subtype.empty();
    e.Report = std::move(r);
  }
  e.CommentID = u.isNull(24) ? 0 : u.integer(24);
  e.RepoConfigBlob = u.text(25);
  e.ResumedFrom = u.isNull(26) ? 0 : u.integer(26);
  e.StoppedBy = u.text(27);
  e.RetryOf = u.isNull(28) ? 0 : u.integer(28);
  e.SavedBranch = u.text(29);
  if (withBody) {
    e.Job.Body = u.text(30);
    e.Job.Signature = u.text(31);
  }
  return e;
}

Result<std::vector<JournalEntry>> Journal::Impl::collect(const Statement& s, const std::string& op,
                                                         std::optional<std::string_view> state,
                                                         bool withBody) {
  std::vector<JournalEntry> out;
  Use u(s);
  if (state) u.bind(1, *state);
  int rc;
  while ((rc = u.step()) == SQLITE_ROW) out.push_back(readEntry(u, withBody));
  if (rc != SQLITE_DONE) return failSql(op);
  return out;
}

Status Journal::Impl::transition(std::int64_t id, const std::string& op, JobState to, WallTime end,
                                 std::optional<Duration> elapsed, std::string_view failure,
                                 const AgentReport* report, std::string_view stoppedBy) {
  std::lock_guard lock(mu);
  Use u(to == JobState::Running ? start : finish);
  u.bind(1, id);
  if (to == JobState::Running) {
    u.bind(2, toMs(end));
  } else {
    u.bind(2, std::string_view(jobStateName(to))).bind(3, toMs(end));
    if (elapsed)
      u.bind(4, toMs(*elapsed));
    else
      u.bindNull(4);
    if (to == JobState::Failed)
      u.bind(5, failure);
    else
      u.bindNull(5);
    if (report) {
      u.bind(6, report->turns).bind(7, report->costUsd).bind(8, report->inputTokens);
      u.bind(9, report->outputTokens).bind(10, report->cacheReadTokens).bind(11, report->cacheWriteTokens);
      u.bind(12, std::string_view(report->sessionId));
      if (report->complete)
        u.bind(13, std::string_view(report->subtype));
      else
        u.bindNull(13);
      u.bind(14, std::string_view(report->finalMessage));
    } else {
      for (int i = 6; i <= 14; i++) u.bindNull(i);
    }
    if (to == JobState::Stopped)
      u.bind(15, stoppedBy);
    else
      u.bindNull(15);
    u.bind(16, std::int64_t{keepsBodies() && to != JobState::Done});
  }
  if (u.step() != SQLITE_DONE) return failSql(op);
  if (sqlite3_changes(db) != 1) {
    Error e = fail(op + ": not " + (to == JobState::Running ? "waiting" : "running"));
    e.code = ErrorCode::Conflict;
    return e;
  }
  wrote();
  return okStatus();
}

Status Journal::Impl::checkFiles(const std::string& dir) const {
  for (const char* suffix : kFileSuffixes) {
    const std::string name = path + suffix;
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail("stat " + name + ": " + errnoText(errno));
    }
    if (!S_ISREG(st.st_mode))
      return fail(name + " is " + fileKind(st.st_mode) +
                  "; the journal and its -wal and -shm files must be " + "regular files in " + dir);
    // Left from a run under a wider umask: the journal holds delivery bodies.
    if ((st.st_mode & 07777) != 0600 && ::chmod(name.c_str(), 0600) != 0)
      return fail("chmod " + name + ": " + errnoText(errno));
  }
  return okStatus();
}

std::optional<std::string> Journal::Impl::fileChanged() const {
  struct stat opened {};
  struct stat named {};
  if (::fstat(file.fd, &opened) != 0) return "cannot check the file: " + errnoText(errno);
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return std::string("the file was deleted while in use");
    return "cannot check the file: " + errnoText(errno);
  }
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
    return std::string("the file was replaced while in use");
  if (opened.st_nlink == 0) return std::string("the file was deleted while in use");
  return std::nullopt;
}

bool Journal::heldElsewhere(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  // Taken and, with the descriptor's close, given back at once.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

Result<std::unique_ptr<Journal>> Journal::open(const std::string& dir) {
  auto impl = std::make_unique<Impl>();
  impl->path = dir + "/" + kFileName;

  impl->lock.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (impl->lock.fd < 0) return impl->fail("open " + dir + ": " + errnoText(errno));
  if (::flock(impl->lock.fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return impl->fail("in use by another process (" + dir + " is locked)");
    return impl->fail("lock " + dir + ": " + errnoText(err));
  }

  // A symbolic link could put the jobs anywhere, and a file that is followed
  // elsewhere makes the waiting jobs silently gone.
  if (Status files = impl->checkFiles(dir); !files.ok()) return files.error();

  // SQLite would report the failed read-only retry ("no such file") rather
  // than why the file could not be created.
  struct stat st {};
  if (::lstat(impl->path.c_str(), &st) != 0 && errno == ENOENT) {
    if (::access(dir.c_str(), W_OK) != 0) return impl->fail("cannot create the file: " + errnoText(errno));
    // Made here, so that it is 0600 from its first byte whatever the umask;
    // SQLite gives its side files the database's mode.
    const int made = ::open(impl->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0) return impl->fail("cannot create the file: " + errnoText(errno));
    const bool modeSet = ::fchmod(made, 0600) == 0;
    const int err = errno;
    ::close(made);
    if (!modeSet) return impl->fail("chmod: " + errnoText(err));
  }

  // Our own mutex serialises the connection; SQLite's would be a second lock.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE |
                    SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(impl->path.c_str(), &impl->conn.db, flags, nullptr);
  impl->db = impl->conn.db;
  if (rc != SQLITE_OK) {
    if (!impl->db) return impl->fail("out of memory");
    return impl->fail(reasonOf(impl->db));
  }
  // SQLite falls back to read-only when it may not write: a journal that
  // cannot record a summons is no journal.
  if (sqlite3_db_readonly(impl->db, "main") == 1) {
    const int err = ::access(impl->path.c_str(), W_OK) != 0 ? errno : EACCES;
    return impl->fail("cannot write the file: " + errnoText(err));
  }
  impl->file.fd = ::open(impl->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (impl->file.fd < 0) return impl->fail("open: " + errnoText(errno));
  sqlite3_busy_timeout(impl->db, kBusyTimeoutMs);
  if (Status st = impl->setUp(); !st.ok()) return st.error();
  return std::unique_ptr<Journal>(new Journal(std::move(impl)));
}

Journal::Journal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Journal::~Journal() = default;

const std::string& Journal::path() const {
  return impl_->path;
}

Result<Acceptance> Journal::accept(const JournalJob& job, std::string_view digest, WallTime now) {
  Impl& j = *impl_;
  std::lock_guard lock(j.mu);
  // Written into a deleted file, the job would be gone at the next start.
  if (std::optional<std::string> changed = j.fileChanged()) return j.fail("accept: " + *changed);
  Impl::Transaction tx(j);
  if (!tx.begin()) return j.failSql("accept");

  // A retry carries the body of the job it runs again: it is no replay.
  if (job.RetryOf == 0) {
    Use u(j.findDigest);
    u.bind(1, digest).bind(2, toMs(now - kReplayWindow));
    const int rc = u.step();
    if (rc == SQLITE_ROW) return Acceptance{AcceptOutcome::Replay, 0, fromMs(u.integer(0))};
    if (rc != SQLITE_DONE) return j.failSql("accept");
  }
  {
    Use u(j.countWaiting);
    if (u.step() != SQLITE_ROW) return j.failSql("accept");
    if (u.integer(0) >= static_cast<std::int64_t>(kCapacity)) return Acceptance{AcceptOutcome::Full, 0, {}};
  }
  {
    Use u(j.countItemWaiting);
    u.bind(1, job.Repo).bind(2, job.Number);
    if (u.step() != SQLITE_ROW) return j.failSql("accept");
    if (u.integer(0) >= static_cast<std::int64_t>(kItemCapacity))
      return Acceptance{AcceptOutcome::ItemFull, 0, {}};
  }
  {
    Use u(j.insert);
    u.bind(1, toMs(now)).bind(2, job.EventType).bindBlob(3, job.Body).bind(4, digest).bind(5, job.Repo);
    u.bind(6, job.Number).bind(7, job.Reason).bind(8, job.Summoner).bind(9, job.Title).bind(10, job.Branch);
    u.bind(11, job.HTMLURL).bind(12, job.Signature);
    if (job.RetryOf != 0)
      u.bind(13, job.RetryOf);
    else
      u.bindNull(13);
    if (u.step() != SQLITE_DONE) return j.failSql("accept");
  }
  const std::int64_t id = sqlite3_last_insert_rowid(j.db);
  if (!tx.commit()) return j.failSql("accept");
  j.wrote();
  return Acceptance{AcceptOutcome::Accepted, id, fromMs(toMs(now))};
}

Status Journal::abandon(const std::vector<Abandoned>& jobs, WallTime now) {
  if (jobs.empty()) return okStatus();
  Impl& j = *impl_;
  std::lock_guard lock(j.mu);
  Impl::Transaction tx(j);
  if (!tx.begin()) return j.failSql("abandon jobs");
  for (const Abandoned& a : jobs) {
    Use u(j.abandonWaiting);
    u.bind(1, a.ID).bind(2, toMs(now)).bind(3, a.Reason);
    if (u.step() != SQLITE_DONE) return j.failSql("abandon job " + std::to_string(a.ID));
  }
  if (!tx.commit()) return j.failSql("abandon jobs");
  j.wrote();
  return okStatus();
}

Status Journal::usable() {
  const Impl& j = *impl_;
  if (std::optional<std::string> changed = j.fileChanged()) return j.fail(*changed);
  if (j.diskFull) return j.fail("the last write failed: database or disk is full");
  return okStatus();
}

Status Journal::markRunning(std::int64_t id, WallTime start) {
  return impl_->transition(id, "mark job " + std::to_string(id) + " running", JobState::Running, start,
                           std::nullopt, {});
}

Status Journal::markDone(std::int64_t id, WallTime end, Duration elapsed, const AgentReport* report) {
  return impl_->transition(id, "mark job " + std::to_string(id) + " done", JobState::Done, end, elapsed, {},
                           report);
}

Status Journal::markFailed(std::int64_t id, WallTime end, Duration elapsed, std::string_view failure,
                           const AgentReport* report) {
  return impl_->transition(id, "mark job " + std::to_string(id) + " failed", JobState::Failed, end, elapsed,
                           failure, report);
}

Status Journal::markInterrupted(std::int64_t id, WallTime end, Duration elapsed, const AgentReport* report) {
  return impl_->transition(id, "mark job " + std::to_string(id) + " interrupted", JobState::Interrupted, end,
                           elapsed, {}, report);
}

Status Journal::markStopped(std::int64_t id, WallTime end, Duration elapsed, std::string_view by,
                            const AgentReport* report) {
  return impl_->transition(id, "mark job " + std::to_string(id) + " stopped", JobState::Stopped, end, elapsed,
                           {}, report, by);
}

Status Journal::stopWaiting(const std::vector<std::int64_t>& ids, std::string_view by, WallTime now) {
  if (ids.empty()) return okStatus();
  Impl& j = *impl_;
  std::lock_guard lock(j.mu);
  Impl::Transaction tx(j);
  if (!tx.begin()) return j.failSql("stop waiting jobs");
  for (std::int64_t id : ids) {
    Use u(j.stopWaiting);
    u.bind(1, id).bind(2, toMs(now)).bind(3, by).bind(4, std::int64_t{j.keepsBodies()});
    if (u.step() != SQLITE_DONE) return j.failSql("stop job " + std::to_string(id));
  }
  if (!tx.commit()) return j.failSql("stop waiting jobs");
  j.wrote();
  return okStatus();
}

Result<double> Journal::agentCostSince(WallTime since) {
  Impl& j = *impl_;
  std::lock_guard lock(j.mu);
  Use u(j.costSince);
  u.bind(1, toMs(since)).bind(2, kMaxRunCostUsd);
  if (u.step() != SQLITE_ROW) return j.failSql("sum the agent's costs");
  return u.real(0);
}

Status Journal::setCommentId(std::int64_t id, std::int64_t commentId) {
  Impl& j = *impl_;
  const std::string op = "keep the comment of job " + std::to_string(id);
  std::lock_guard lock(j.mu);
  Use u(j.setComment);
  u.bind(1, id).bind(2, commentId);
  if (u.step() != SQLITE_DONE) return j.failSql(op);
  if (sqlite3_changes(j.db) != 1) return j.fail(op + ": no such job");
  return okStatus();
}

Status Journal::setRunFacts(std::int64_t id, const RunFacts& facts) {
  Impl& j = *impl_;
  const std::string op = "keep what job " + std::to_string(id) + " ran with";
  std::lock_guard lock(j.mu);
  Use u(j.setFacts);
  u.bind(1, id);
  if (facts.RepoConfigBlob.empty()) {
    u.bindNull(2);
  } else {
    u.bind(2, facts.RepoConfigBlob);
  }
  if (facts.SavedBranch.empty())
    u.bindNull(4);
  else
    u.bind(4, facts.SavedBranch);
  if (facts.ResumedFrom == 0) {
    u.bindNull(3);
  } else {
    u.bind(3, facts.ResumedFrom);
  }
  if (u.step() != SQLITE_DONE) return j.failSql(op);
  if (sqlite3_changes(j.db) != 1) return j.fail(op + ": no such job");
  j.wrote();
  return okStatus();
}

Result<Recovery> Journal::recover(WallTime now) {
  Impl& j = *impl_;
  std::lock_guard lock(j.mu);
  Impl::Transaction tx(j);
  if (!tx.begin()) return j.failSql("recover");
  auto running = j.collect(j.runningBodies, "recover", std::nullopt, true);
  if (!running.ok()) return running.error();
  auto listed = j.collect(j.waitingBodies, "recover", std::nullopt, true);
  if (!listed.ok()) return listed.error();
  // The digest is computed again rather than read: a copied row may carry any.
  std::vector<JournalEntry> waiting;
  std::vector<CopiedJob> copies;
  for (JournalEntry& e : listed.value()) {
    const std::string digest = bodyDigest(e.Job.Body);  // bound, not copied: it must outlive the use
    Use u(j.findCopy);
    u.bind(1, digest).bind(2, e.ID).bind(3, toMs(now - kReplayWindow)).bind(4, std::int64_t{e.RetryOf != 0});
    const int rc = u.step();
    if (rc == SQLITE_ROW) {
      const std::int64_t original = u.integer(0);
      copies.push_back(CopiedJob{std::move(e), original});
    } else if (rc == SQLITE_DONE) {
      waiting.push_back(std::move(e));
    } else {
      return j.failSql("recover");
    }
  }
  {
    Use u(j.interruptRunning);
    u.bind(1, toMs(now)).bind(2, std::int64_t{j.keepsBodies()});
    if (u.step() != SQLITE_DONE) return j.failSql("recover");
  }
  if (!tx.commit()) return j.failSql("recover");
  j.wrote();
  for (JournalEntry& e : running.value()) {
    e.State = JobState::Interrupted;
    e.FinishedAt = fromMs(toMs(now));
  }
  return Recovery{std::move(waiting), std::move(running).value(), std::move(copies)};
}

Result<std::size_t> Journal::waiting() {
  Impl& j = *impl_;
  std::lock_guard lock(j.mu);
  Use u(j.countWaiting);
  if (u.step() != SQLITE_ROW) return j.failSql("count waiting");
  return static_cast<std::size_t>(u.integer(0));
}

Result<JournalListing> Journal::list() {
  Impl& j = *impl_;
  std::lock_guard lock(j.mu);
  // One read transaction, so that the three lists agree with each other.
  if (sqlite3_exec(j.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return j.failSql("list");
  struct EndRead {
    sqlite3* db;
    ~EndRead() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  } endRead{j.db};
  auto waiting = j.collect(j.listState, "list", jobStateName(JobState::Waiting), false);
  if (!waiting.ok()) return waiting.error();
  auto running = j.collect(j.listState, "list", jobStateName(JobState::Running), false);
  if (!running.ok()) return running.error();
  auto finished = j.collect(j.listFinished, "list", std::nullopt, false);
  if (!finished.ok()) return finished.error();
  return JournalListing{std::move(waiting).value(), std::move(running).value(), std::move(finished).value()};
}

void Journal::keepBodiesFor(Duration keep) {
  impl_->keepBodiesMs = toMs(keep);
}

Result<std::optional<JournalEntry>> Journal::lastRetryable(std::string_view repo, std::int64_t number) {
  Impl& j = *impl_;
  std::lock_guard lock(j.mu);
  Use u(j.findRetryable);
  u.bind(1, repo).bind(2, number);
  const int rc = u.step();
  if (rc == SQLITE_DONE) return std::optional<JournalEntry>();
  if (rc != SQLITE_ROW) return j.failSql("find the job to retry");
  JournalEntry e = j.readEntry(u, true);
  if (u.isNull(30)) return std::optional<JournalEntry>();
  return std::optional<JournalEntry>(std::move(e));
}

Result<std::size_t> Journal::prune(WallTime now) {
  Impl& j = *impl_;
  std::lock_guard lock(j.mu);
  {
    Use u(j.forgetBodies);
    u.bind(1, toMs(now - std::chrono::milliseconds(j.keepBodiesMs.load())));
    if (u.step() != SQLITE_DONE) return j.failSql("prune");
  }
  Use u(j.prune);
  u.bind(1, toMs(now - kKeepFinished));
  if (u.step() != SQLITE_DONE) return j.failSql("prune");
  j.wrote();
  return static_cast<std::size_t>(sqlite3_changes(j.db));
}
