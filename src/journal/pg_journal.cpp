/*
 * Keeps the job journal in a PostgreSQL database that several instances share, and serves as their
 * common queue. accept() inserts a waiting row and notifies; waitForJobs() wakes on that, claim()
 * turns a row to running under a lease that renew() extends, finish() or release() ends the hold,
 * and expire() interrupts jobs whose lease ran out. The job operations go through Impl::with(),
 * which lends a pooled connection and can wrap a transaction. The rules that span instances rest
 * on the database: its advisory locks, its partial unique index and its clock.
 */
#include "journal/pg_journal.h"

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/text.h"

namespace {

// Version 1. Times are Unix milliseconds as in one host's journal; `item` is
// the queue's (repository in ASCII lower case, '#', number), on which the
// partial unique index keeps one running job per item across the deployment.
// The lease's end is the database's clock, the one every instance shares.
constexpr const char* kSchema = R"sql(
CREATE TABLE vorna_jobs (
  id            BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  state         TEXT NOT NULL CHECK (state IN ('waiting', 'running', 'done', 'failed', 'interrupted', 'stopped')),
  accepted_at   BIGINT NOT NULL,
  started_at    BIGINT,
  finished_at   BIGINT,
  elapsed_ms    BIGINT,
  failure       TEXT,
  event_type    TEXT NOT NULL,
  body          BYTEA,
  signature     TEXT,
  body_sha256   TEXT NOT NULL,
  repository    TEXT NOT NULL,
  number        BIGINT NOT NULL,
  item          TEXT NOT NULL,
  reason        TEXT NOT NULL,
  sender        TEXT NOT NULL,
  title         TEXT NOT NULL,
  branch        TEXT NOT NULL,
  html_url      TEXT NOT NULL,
  agent_turns   BIGINT,
  agent_cost_usd DOUBLE PRECISION,
  agent_input_tokens BIGINT,
  agent_output_tokens BIGINT,
  agent_cache_read_tokens BIGINT,
  agent_cache_write_tokens BIGINT,
  agent_session TEXT,
  agent_subtype TEXT,
  agent_result  TEXT,
  comment_id    BIGINT,
  repo_config_blob TEXT,
  resumed_from  BIGINT,
  stopped_by    TEXT,
  retry_of      BIGINT,
  instance      TEXT,
  lease_until   BIGINT
);
CREATE INDEX vorna_jobs_by_state ON vorna_jobs (state, id);
CREATE INDEX vorna_jobs_by_item ON vorna_jobs (item, state, id);
CREATE INDEX vorna_jobs_by_digest ON vorna_jobs (body_sha256, accepted_at);
CREATE INDEX vorna_jobs_by_end ON vorna_jobs (finished_at) WHERE finished_at IS NOT NULL;
CREATE UNIQUE INDEX vorna_jobs_running_item ON vorna_jobs (item) WHERE state = 'running';
)sql";

// Version 2: the branch a job's unfinished work was saved to, which a retry names.
constexpr const char* kSavedBranchColumn = R"sql(
ALTER TABLE vorna_jobs ADD COLUMN saved_branch TEXT;
)sql";

// Step i leads to version i + 1; a released step never changes.
constexpr const char* kSteps[] = {kSchema, kSavedBranchColumn};
// setUp() walks kSteps up to kSchemaVersion, so a step added without raising the version, or the
// reverse, must not build: the loop would skip the step or read past the array.
static_assert(std::size(kSteps) == PgJournal::kSchemaVersion);

// Advisory lock keys: the schema's, held while it is made or migrated, and
// the accept's, which makes the replay check and the bounds the deployment's.
constexpr const char* kSchemaLock = "7310001";
constexpr const char* kAcceptLock = "7310002";
constexpr const char* kChannel = "vorna_jobs";

// The database's clock in milliseconds.
constexpr const char* kDbNowMs = "(extract(epoch from clock_timestamp()) * 1000)::bigint";

// The columns readEntry() expects, in its order.
constexpr const char* kColumns =
    "id, state, accepted_at, started_at, finished_at, elapsed_ms, failure, event_type, repository, number, "
    "reason, sender, title, branch, html_url, agent_turns, agent_cost_usd, agent_input_tokens, "
    "agent_output_tokens, agent_cache_read_tokens, agent_cache_write_tokens, agent_session, agent_subtype, "
    "agent_result, comment_id, repo_config_blob, resumed_from, stopped_by, retry_of, instance, saved_branch";
// kColumns names 31 columns, numbered 0 to 30, so a body appended to the select list is number 31
// and the signature 32. A column added to kColumns moves this and needs its line in readEntry().
constexpr int kBodyColumn = 31;  // then the signature

// The states a retry command may queue again.
constexpr const char* kRetryableStates = "('failed', 'interrupted', 'stopped')";

constexpr const char* kFinishedStates = "('done', 'failed', 'interrupted', 'stopped')";

// A connection that failed is tried again no sooner than this.
constexpr auto kReconnectPause = std::chrono::milliseconds(500);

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

// libpq's messages end with a line feed and may go on for lines: the first one.
std::string firstLine(const char* message) {
  std::string text = message ? message : "";
  if (std::size_t nl = text.find('\n'); nl != std::string::npos) text.erase(nl);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  // Must not return an empty string: Outcome::ok() takes an empty error for success, so a failure
  // without a message would pass for one.
  return text.empty() ? "unknown error" : text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A bytea in PostgreSQL's text form ("\x6869") as its bytes.
std::string fromByteaHex(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x') return std::string(text);
  std::string out;
  out.reserve((text.size() - 2) / 2);
  // Two digits make one byte: \x6869 gives 0x68 and 0x69, that is "hi". The bound i + 1 leaves out
  // an odd last digit, and a pair that is no hex ends the loop with the bytes read so far.
  for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
    const int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Ids 7 and 9 become {7,9}, PostgreSQL's array text, so one parameter carries the whole list. No
// ids give {}, which matches no row; expire() relies on that when the caller runs nothing.
std::string idArray(const std::vector<std::int64_t>& ids) {
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); i++) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "}";
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// One parameter: text, NULL, or bytes sent as a binary bytea.
struct Param {
  std::optional<std::string> value;
  bool binary = false;
};
Param text(std::string_view v) {
  return Param{std::string(v), false};
}
Param number(std::int64_t v) {
  return Param{std::to_string(v), false};
}
Param real(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return Param{std::string(buf), false};
}
// Sent in binary, so that a body with NUL bytes or backslashes needs no escaping: a text parameter
// ends at its first NUL.
Param bytes(std::string_view v) {
  return Param{std::string(v), true};
}
Param null() {
  return Param{};
}

// One row of a result, read by column.
struct Row {
  const PGresult* res;
  int row;
  bool isNull(int col) const { return PQgetisnull(res, row, col) != 0; }
  std::string str(int col) const {
    return std::string(PQgetvalue(res, row, col), static_cast<std::size_t>(PQgetlength(res, row, col)));
  }
  // NULL reads as 0, which suits ids where 0 means none. Where NULL and 0 differ, as for the times
  // and agent_turns, readEntry() asks isNull() first.
  std::int64_t integer(int col) const { return isNull(col) ? 0 : std::stoll(str(col)); }
  double dbl(int col) const { return isNull(col) ? 0 : std::stod(str(col)); }
};

// Reads by position, so the query must select kColumns in order, and with withBody also body and
// signature right after them; list() leaves those two out.
JournalEntry readEntry(const Row& r, bool withBody) {
  JournalEntry e;
  e.ID = r.integer(0);
  e.State = parseState(r.str(1)).value_or(JobState::Interrupted);  // the CHECK admits no other
  e.AcceptedAt = fromMs(r.integer(2));
  if (!r.isNull(3)) e.StartedAt = fromMs(r.integer(3));
  if (!r.isNull(4)) e.FinishedAt = fromMs(r.integer(4));
  if (!r.isNull(5)) e.Elapsed = std::chrono::milliseconds(r.integer(5));
  e.Failure = r.str(6);
  e.Job.EventType = r.str(7);
  e.Job.Repo = r.str(8);
  e.Job.Number = r.integer(9);
  e.Job.Reason = r.str(10);
  e.Job.Summoner = r.str(11);
  e.Job.Title = r.str(12);
  e.Job.Branch = r.str(13);
  e.Job.HTMLURL = r.str(14);
  // finish() writes agent_turns whenever it is given a report, zero included, so a NULL here means
  // that none was kept.
  if (!r.isNull(15)) {
    AgentReport a;
    a.turns = r.integer(15);
    a.costUsd = r.dbl(16);
    a.inputTokens = r.integer(17);
    a.outputTokens = r.integer(18);
    a.cacheReadTokens = r.integer(19);
    a.cacheWriteTokens = r.integer(20);
    a.sessionId = r.str(21);
    a.subtype = r.str(22);
    a.finalMessage = r.str(23);
    // finish() stores the subtype of an incomplete report as NULL, so an empty one marks it here.
    a.complete = !a.subtype.empty();
    e.Report = std::move(a);
  }
  e.CommentID = r.integer(24);
  e.RepoConfigBlob = r.str(25);
  e.ResumedFrom = r.integer(26);
  e.StoppedBy = r.str(27);
  e.RetryOf = r.integer(28);
  e.Instance = r.str(29);
  e.SavedBranch = r.str(30);
  if (withBody) {
    e.Job.Body = fromByteaHex(r.str(kBodyColumn));
    e.Job.Signature = r.str(kBodyColumn + 1);
  }
  return e;
}

// The columns of the row, each prefixed ("j.id, j.state, ...").
std::string prefixed(const std::string& prefix) {
  // claim() and expire() join the table with a CTE that has an id too, where a bare id would be
  // ambiguous. The split is at commas, so kColumns must hold plain names.
  std::string out;
  std::string_view cols = kColumns;
  while (!cols.empty()) {
    std::size_t comma = cols.find(',');
    std::string_view col = trimSpace(cols.substr(0, comma));
    out += (out.empty() ? "" : ", ") + prefix + std::string(col);
    if (comma == std::string_view::npos) break;
    cols.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::string displayConnection(std::string_view conninfo) {
  std::string s(conninfo);
  const bool uri = s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0;
  if (uri) {
    // The password of the user information: "//user:PW@host".
    const std::size_t start = s.find("//") + 2;
    const std::size_t at = s.find('@', start);
    const std::size_t slash = s.find('/', start);
    // An @ after the first slash belongs to the path or query, not to the user part. In
    // bot:pw@db/jobs the colon lies before the @, and the erase leaves bot@db/jobs; a colon after
    // the @ is the port's and stays.
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
      const std::size_t colon = s.find(':', start);
      if (colon != std::string::npos && colon < at) s.erase(colon, at - colon);
    }
    // And a "password=" parameter of the query.
    for (std::size_t q = s.find('?'); q != std::string::npos;) {
      const std::size_t p = s.find("password=", q);
      if (p == std::string::npos) break;
      if (s[p - 1] != '?' && s[p - 1] != '&') {
        q = p + 1;
        continue;
      }
      // The & after the value goes too, so ?password=x&a=b becomes ?a=b; with nothing after it,
      // the dangling ? or & is dropped below. The search then starts over, as positions have
      // moved.
      std::size_t end = s.find('&', p);
      s.erase(p, end == std::string::npos ? std::string::npos : end + 1 - p);
      while (!s.empty() && (s.back() == '&' || s.back() == '?')) s.pop_back();
      q = s.find('?');
    }
    return s;
  }
  // Key/value pairs: every one but the password, as libpq reads them.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(s.c_str(), &err);
  // Answers with a fixed text, not libpq's message, as that may quote parts of the string.
  if (!opts) {
    PQfreemem(err);
    return "(unreadable connection string)";
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; o++) {
    if (!o->val || std::string_view(o->keyword) == "password") continue;
    out += (out.empty() ? "" : " ") + std::string(o->keyword) + "=" + o->val;
  }
  PQconninfoFree(opts);
  return out;
}

// The connection pool and the helpers the methods run SQL with. mu guards idle, open and
// lastFailedConnect; downMu guards downReason. checkout() takes downMu while it holds mu, so code
// that holds downMu must not lock mu. The listener and listenerFailed have no lock: waitForJobs()
// must be called from one thread at a time.
struct PgJournal::Impl {
  std::string conninfo;
  std::string password;  // PGPASSWORD's, read at start-up; empty: libpq's own ways
  std::string display;
  std::string instance;
  Duration lease{};

  std::mutex mu;
  std::condition_variable returned;
  std::vector<PGconn*> idle;  // open, not in use
  std::size_t open = 0;       // in use or idle
  std::chrono::steady_clock::time_point lastFailedConnect{};

  // Why the database did not answer the last time; cleared by a success.
  std::atomic<bool> down{false};
  std::mutex downMu;
  std::string downReason;

  PGconn* listener = nullptr;  // the waiting thread's own

  // How long the delivery of a job that did not end done stays for a retry; 0: none stays.
  std::atomic<std::int64_t> keepBodiesMs{0};
  // "1" when the delivery of a job ending in `end` stays, else "0".
  std::string keeps(JobState end) const { return keepBodiesMs > 0 && end != JobState::Done ? "1" : "0"; }
  std::chrono::steady_clock::time_point listenerFailed{};

  ~Impl() {
    for (PGconn* c : idle) PQfinish(c);
    if (listener) PQfinish(listener);
  }

  Error fail(const std::string& what) const { return makeError("job journal " + display + ": " + what); }

  void markDown(const std::string& reason) {
    std::lock_guard lock(downMu);
    downReason = reason;
    down = true;
  }
  void markUp() {
    if (down) down = false;
  }

  Result<PGconn*> connect() {
    // The connection string last, so that what it sets wins.
    const char* keys[] = {"connect_timeout", "application_name", "password", "dbname", nullptr};
    // libpq lets a later keyword override an earlier one, and the last argument 1 below makes it
    // expand dbname as a whole connection string. A null value counts as not given. The connect
    // timeout is in seconds.
    const char* values[] = {"5", "vorna-bot", password.empty() ? nullptr : password.c_str(), conninfo.c_str(),
                            nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (!c) return makeError("out of memory");
    if (PQstatus(c) != CONNECTION_OK) {
      std::string why = firstLine(PQerrorMessage(c));
      PQfinish(c);
      return makeError(why);
    }
    return c;
  }

  // A connection for one caller; opened when none is idle and fewer than
  // kConnections are, else waited for.
  Result<PGconn*> checkout() {
    std::unique_lock lock(mu);
    for (;;) {
      if (!idle.empty()) {
        PGconn* c = idle.back();
        idle.pop_back();
        return c;
      }
      if (open < kConnections) break;
      returned.wait(lock);
    }
    // A database that just refused is not asked again at once: a flood of
    // summonses then fails fast instead of each waiting for a connect.
    const auto now = std::chrono::steady_clock::now();
    if (down && now - lastFailedConnect < kReconnectPause) {
      std::lock_guard reason(downMu);
      return makeError(downReason);
    }
    // Takes the slot before unlocking, so that callers arriving during the connect cannot exceed
    // kConnections. The lock is dropped because a connect can last seconds and others must be able
    // to return connections meanwhile.
    open++;
    lock.unlock();
    Result<PGconn*> c = connect();
    lock.lock();
    if (!c.ok()) {
      open--;
      lastFailedConnect = std::chrono::steady_clock::now();
      returned.notify_one();
      lock.unlock();
      markDown(c.error().message);
    }
    return c;
  }

  void checkin(PGconn* c) {
    std::lock_guard lock(mu);
    // Just a live connection outside a transaction goes back to the pool. One left in a
    // transaction would carry its state and locks into the next caller's work, so it is closed and
    // its slot freed.
    if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE) {
      idle.push_back(c);
    } else {
      PQfinish(c);
      open--;
    }
    returned.notify_one();
  }

  // One statement; its result, or why it failed (the SQLSTATE in `state`).
  struct Outcome {
    PgResult res;
    std::string error;
    std::string state;
    bool ok() const { return error.empty(); }
  };
  // Sends one statement with its values apart from the SQL text. The pointers lead into params,
  // which must live until PQexecParams returns. Parameter types are left to the server, so a "1"
  // sent as text can be compared with a number. The last argument 0 asks for text results, the
  // form Row reads.
  Outcome run(PGconn* c, const std::string& sql, const std::vector<Param>& params = {}) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& p : params) {
      values.push_back(p.value ? p.value->data() : nullptr);
      lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
      formats.push_back(p.binary ? 1 : 0);
    }
    Outcome o;
    o.res.reset(PQexecParams(c, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                             lengths.data(), formats.data(), 0));
    const ExecStatusType st = o.res ? PQresultStatus(o.res.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      o.error = firstLine(o.res ? PQresultErrorMessage(o.res.get()) : PQerrorMessage(c));
      if (o.error == "unknown error") o.error = firstLine(PQerrorMessage(c));
      if (o.res)
        if (const char* code = PQresultErrorField(o.res.get(), PG_DIAG_SQLSTATE)) o.state = code;
      // A refused statement leaves the connection good and does not mean that the database is
      // away; a lost connection does, and usable() reports it from then on.
      if (PQstatus(c) != CONNECTION_OK) markDown(o.error);
    }
    return o;
  }

  // Runs `body` on a connection of the pool, inside a transaction when
  // `transaction`; the failure is "job journal URL: OP: REASON".
  template <class F>
  auto with(const std::string& op, bool transaction, F&& body) -> decltype(body(std::declval<PGconn*>())) {
    Result<PGconn*> got = checkout();
    if (!got.ok()) return fail(op + ": " + got.error().message);
    PGconn* c = got.value();
    // Returns the connection on each way out, the early returns included. As a destructor it runs
    // after the COMMIT or ROLLBACK below, so checkin() sees the connection's final state.
    struct Return {
      Impl& j;
      PGconn* c;
      ~Return() { j.checkin(c); }
    } back{*this, c};
    if (transaction) {
      if (Outcome b = run(c, "BEGIN"); !b.ok()) return fail(op + ": " + b.error);
    }
    auto result = body(c);
    if (transaction) {
      // A result that is ok commits, even when the body wrote nothing, as in accept() for a
      // replay. An error rolls back; on a lost connection there is nobody to send that to.
      if (result.ok()) {
        if (Outcome done = run(c, "COMMIT"); !done.ok()) return fail(op + ": " + done.error);
      } else if (PQstatus(c) == CONNECTION_OK) {
        run(c, "ROLLBACK");
      }
    }
    // Clears down even when the statement was refused: the database answered.
    if (PQstatus(c) == CONNECTION_OK) markUp();
    return result;
  }

  Result<std::vector<JournalEntry>> entries(PGconn* c, const std::string& op, const std::string& sql,
                                            const std::vector<Param>& params, bool withBody) {
    Outcome o = run(c, sql, params);
    if (!o.ok()) return fail(op + ": " + o.error);
    std::vector<JournalEntry> out;
    for (int i = 0; i < PQntuples(o.res.get()); i++) out.push_back(readEntry(Row{o.res.get(), i}, withBody));
    return out;
  }

  Status setUp(PGconn* c);
};

// Brings the schema from the version it has to kSchemaVersion; 0 stands for a database without the
// journal's tables. Instances that start together queue at the lock, and the later ones then read
// the version the first has already written.
Status PgJournal::Impl::setUp(PGconn* c) {
  // Session-level: held across the steps' transactions, released below or
  // with the connection.
  if (Outcome l = run(c, std::string("SELECT pg_advisory_lock(") + kSchemaLock + ")"); !l.ok())
    return fail("lock the schema: " + l.error);
  // Runs on each return below. The connection may go on living in the pool, and a session lock
  // left on it would keep the next instance's start waiting.
  struct Unlock {
    Impl& j;
    PGconn* c;
    ~Unlock() { j.run(c, std::string("SELECT pg_advisory_unlock(") + kSchemaLock + ")"); }
  } unlock{*this, c};
  Outcome exists = run(c, "SELECT to_regclass('vorna_schema') IS NOT NULL");
  if (!exists.ok()) return fail("read the schema version: " + exists.error);
  std::int64_t version = 0;
  if (Row{exists.res.get(), 0}.str(0) == "t") {
    Outcome v = run(c, "SELECT version FROM vorna_schema");
    if (!v.ok()) return fail("read the schema version: " + v.error);
    if (PQntuples(v.res.get()) != 1) return fail("not a vorna-bot journal (vorna_schema has no single row)");
    version = Row{v.res.get(), 0}.integer(0);
  } else {
    Outcome t = run(c, "SELECT to_regclass('vorna_jobs') IS NOT NULL");
    if (!t.ok()) return fail("read the schema version: " + t.error);
    if (Row{t.res.get(), 0}.str(0) == "t")
      return fail("not a vorna-bot journal (vorna_jobs but no schema version)");
  }
  if (version > kSchemaVersion)
    return fail("schema version " + std::to_string(version) + " is newer than this vorna-bot knows (" +
                std::to_string(kSchemaVersion) + "): another instance of a newer version has migrated it");
  // Version 0 runs kSteps[0], creates vorna_schema with 0 and sets it to 1; the next round runs
  // kSteps[1] and sets 2. As a step and its number commit together, a start cut short resumes at
  // the first step not done.
  for (std::int64_t v = version; v < kSchemaVersion; v++) {
    std::string step = std::string("BEGIN;") + kSteps[v];
    if (v == 0)
      step += "CREATE TABLE vorna_schema (version INTEGER NOT NULL);INSERT INTO vorna_schema VALUES (0);";
    step += "UPDATE vorna_schema SET version = " + std::to_string(v + 1) + ";COMMIT;";
    // Several statements: the simple query protocol, one transaction.
    PgResult res(PQexec(c, step.c_str()));
    if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      const std::string why = firstLine(res ? PQresultErrorMessage(res.get()) : PQerrorMessage(c));
      // An error stops the string before its COMMIT and leaves the transaction aborted, in which
      // the unlock would be refused; the rollback ends it first.
      run(c, "ROLLBACK");
      return fail("migrate the schema to version " + std::to_string(v + 1) + ": " + why);
    }
  }
  return okStatus();
}

Result<std::unique_ptr<PgJournal>> PgJournal::open(const std::string& conninfo, std::string instance,
                                                   Duration lease, std::string password) {
  auto impl = std::make_unique<Impl>();
  impl->conninfo = conninfo;
  impl->password = std::move(password);
  impl->display = displayConnection(conninfo);
  impl->instance = std::move(instance);
  impl->lease = lease;
  Result<PGconn*> c = impl->connect();
  if (!c.ok()) return impl->fail(c.error().message);
  Status set = impl->setUp(c.value());
  // This connection did not come from checkout(), so it is counted by hand before checkin(), which
  // may lower the count. It is handed in before the setup's result is looked at, so that a failure
  // does not leak it.
  impl->open = 1;
  impl->checkin(c.value());
  if (!set.ok()) return set.error();
  return std::unique_ptr<PgJournal>(new PgJournal(std::move(impl)));
}

PgJournal::PgJournal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgJournal::~PgJournal() = default;

const std::string& PgJournal::display() const {
  return impl_->display;
}
const std::string& PgJournal::instance() const {
  return impl_->instance;
}
Duration PgJournal::lease() const {
  return impl_->lease;
}

// Checks and inserts as one step for the whole deployment: the lock lasts until the transaction
// ends, so two instances cannot both take the last free place or both miss the same body. It must
// come first and in a statement of its own, so that at PostgreSQL's default isolation the query
// after it sees what the previous holder committed.
Result<Acceptance> PgJournal::accept(const JournalJob& job, std::string_view digest, WallTime now) {
  Impl& j = *impl_;
  const std::string item = asciiLower(job.Repo) + "#" + std::to_string(job.Number);
  return j.with("accept", true, [&](PGconn* c) -> Result<Acceptance> {
    if (auto l = j.run(c, std::string("SELECT pg_advisory_xact_lock(") + kAcceptLock + ")"); !l.ok())
      return j.fail("accept: " + l.error);
    // Gets one row: when this body was first accepted inside the window, NULL for not at all, then
    // the waiting jobs of the deployment and of the item. A body accepted 23 hours ago is a
    // replay, one from exactly 24 hours ago is not.
    auto found =
        j.run(c,
              "SELECT (SELECT accepted_at FROM vorna_jobs WHERE body_sha256 = $1 AND accepted_at > $2 "
              "ORDER BY accepted_at LIMIT 1), "
              "(SELECT count(*) FROM vorna_jobs WHERE state = 'waiting'), "
              "(SELECT count(*) FROM vorna_jobs WHERE state = 'waiting' AND item = $3)",
              {text(digest), number(toMs(now - Journal::kReplayWindow)), text(item)});
    if (!found.ok()) return j.fail("accept: " + found.error);
    const Row r{found.res.get(), 0};
    // A retry carries the body of the job it runs again: it is no replay.
    if (!r.isNull(0) && job.RetryOf == 0) return Acceptance{AcceptOutcome::Replay, 0, fromMs(r.integer(0))};
    if (r.integer(1) >= static_cast<std::int64_t>(kCapacity)) return Acceptance{AcceptOutcome::Full, 0, {}};
    if (r.integer(2) >= static_cast<std::int64_t>(kItemCapacity))
      return Acceptance{AcceptOutcome::ItemFull, 0, {}};
    // The notification goes out when the transaction commits, so a listener that wakes can find
    // the row. The CTE lets one statement give both the new id and the notification.
    auto ins = j.run(
        c,
        "WITH added AS (INSERT INTO vorna_jobs (state, accepted_at, event_type, body, body_sha256, "
        "repository, number, item, reason, sender, title, branch, html_url, signature, retry_of) VALUES "
        "('waiting', $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) RETURNING id) "
        "SELECT id, pg_notify('" +
            std::string(kChannel) + "', '') FROM added",
        {number(toMs(now)), text(job.EventType), bytes(job.Body), text(digest), text(job.Repo),
         number(job.Number), text(item), text(job.Reason), text(job.Summoner), text(job.Title),
         text(job.Branch), text(job.HTMLURL), text(job.Signature),
         job.RetryOf != 0 ? number(job.RetryOf) : null()});
    if (!ins.ok()) return j.fail("accept: " + ins.error);
    return Acceptance{AcceptOutcome::Accepted, Row{ins.res.get(), 0}.integer(0), fromMs(toMs(now))};
  });
}

Status PgJournal::abandon(const std::vector<Abandoned>& jobs, WallTime now) {
  if (jobs.empty()) return okStatus();
  Impl& j = *impl_;
  // One transaction for the list: an error on one job undoes the others. A job no longer waiting
  // matches no row, which is no error here. The delivery goes whatever keepBodiesFor() says, so
  // lastRetryable() cannot hand out such a job.
  return j.with("abandon jobs", true, [&](PGconn* c) -> Status {
    for (const Abandoned& a : jobs) {
      auto o =
          j.run(c,
                "UPDATE vorna_jobs SET state = 'failed', started_at = $2, finished_at = $2, elapsed_ms = 0, "
                "failure = $3, body = NULL, signature = NULL WHERE id = $1 AND state = 'waiting'",
                {number(a.ID), number(toMs(now)), text(a.Reason)});
      if (!o.ok()) return j.fail("abandon job " + std::to_string(a.ID) + ": " + o.error);
    }
    return okStatus();
  });
}

Status PgJournal::stopWaiting(const std::vector<std::int64_t>& ids, std::string_view by, WallTime now) {
  if (ids.empty()) return okStatus();
  Impl& j = *impl_;
  // Also takes jobs running on this instance: claim() marks a job running in the database before
  // its caller can start it. So the ids must be of jobs whose run has not begun. A CASE without
  // ELSE gives NULL, which drops the delivery when keeps() says 0.
  return j.with("stop waiting jobs", false, [&](PGconn* c) -> Status {
    auto o =
        j.run(c,
              "UPDATE vorna_jobs SET state = 'stopped', finished_at = $2, stopped_by = $3, body = CASE "
              "WHEN $4 = 1 THEN body END, signature = CASE WHEN $4 = 1 THEN signature END, lease_until = "
              "NULL WHERE id = ANY($1::bigint[]) AND (state = 'waiting' OR (state = 'running' AND "
              "instance = $5))",
              {text(idArray(ids)), number(toMs(now)), text(by), text(j.keeps(JobState::Stopped)),
               text(j.instance)});
    if (!o.ok()) return j.fail("stop waiting jobs: " + o.error);
    return okStatus();
  });
}

Result<std::size_t> PgJournal::stopItemWaiting(std::string_view repo, std::int64_t n, std::string_view by,
                                               WallTime now) {
  Impl& j = *impl_;
  const std::string item = asciiLower(std::string(repo)) + "#" + std::to_string(n);
  // Jobs already claimed are running and stay untouched. If a claim commits first, the update
  // finds the row no longer waiting and passes it by.
  return j.with("stop waiting jobs", false, [&](PGconn* c) -> Result<std::size_t> {
    auto o =
        j.run(c,
              "UPDATE vorna_jobs SET state = 'stopped', finished_at = $2, stopped_by = $3, body = CASE "
              "WHEN $4 = 1 THEN body END, signature = CASE WHEN $4 = 1 THEN signature END WHERE item = $1 "
              "AND state = 'waiting'",
              {text(item), number(toMs(now)), text(by), text(j.keeps(JobState::Stopped))});
    if (!o.ok()) return j.fail("stop waiting jobs: " + o.error);
    return static_cast<std::size_t>(std::stoull(PQcmdTuples(o.res.get())));
  });
}

Status PgJournal::setCommentId(std::int64_t id, std::int64_t commentId) {
  Impl& j = *impl_;
  const std::string op = "keep the comment of job " + std::to_string(id);
  return j.with(op, false, [&](PGconn* c) -> Status {
    auto o = j.run(c, "UPDATE vorna_jobs SET comment_id = $2 WHERE id = $1", {number(id), number(commentId)});
    if (!o.ok()) return j.fail(op + ": " + o.error);
    // An UPDATE that matches no row succeeds in SQL, so the count is what tells a missing job.
    if (std::string(PQcmdTuples(o.res.get())) != "1") return j.fail(op + ": no such job");
    return okStatus();
  });
}

Status PgJournal::setRunFacts(std::int64_t id, const RunFacts& facts) {
  Impl& j = *impl_;
  const std::string op = "keep what job " + std::to_string(id) + " ran with";
  return j.with(op, false, [&](PGconn* c) -> Status {
    auto o = j.run(
        c, "UPDATE vorna_jobs SET repo_config_blob = $2, resumed_from = $3, saved_branch = $4 WHERE id = $1",
        {number(id), facts.RepoConfigBlob.empty() ? null() : text(facts.RepoConfigBlob),
         facts.ResumedFrom != 0 ? number(facts.ResumedFrom) : null(),
         facts.SavedBranch.empty() ? null() : text(facts.SavedBranch)});
    if (!o.ok()) return j.fail(op + ": " + o.error);
    if (std::string(PQcmdTuples(o.res.get())) != "1") return j.fail(op + ": no such job");
    return okStatus();
  });
}

Status PgJournal::usable() {
  Impl& j = *impl_;
  // Reads the flag and sends nothing: what the pool's last calls met decides. The listener's
  // failed connects do not count here.
  if (!j.down) return okStatus();
  std::lock_guard lock(j.downMu);
  return j.fail("unavailable: " + j.downReason);
}

Result<std::size_t> PgJournal::waiting() {
  Result<Counts> n = counts();
  if (!n.ok()) return n.error();
  return n->waiting;
}

Result<PgJournal::Counts> PgJournal::counts() {
  Impl& j = *impl_;
  return j.with("count jobs", false, [&](PGconn* c) -> Result<Counts> {
    // The third count is the running jobs of other instances; IS DISTINCT FROM also counts a row
    // whose instance is NULL. With 3 waiting and 2 running, one of them here, the counts are 3, 2
    // and 1.
    auto o =
        j.run(c,
              "SELECT count(*) FILTER (WHERE state = 'waiting'), count(*) FILTER (WHERE state = 'running'), "
              "count(*) FILTER (WHERE state = 'running' AND instance IS DISTINCT FROM $1) "
              "FROM vorna_jobs WHERE state IN ('waiting', 'running')",
              {text(j.instance)});
    if (!o.ok()) return j.fail("count jobs: " + o.error);
    const Row r{o.res.get(), 0};
    return Counts{static_cast<std::size_t>(r.integer(0)), static_cast<std::size_t>(r.integer(1)),
                  static_cast<std::size_t>(r.integer(2))};
  });
}

Result<JournalListing> PgJournal::list() {
  Impl& j = *impl_;
  const std::string cols = kColumns;
  return j.with("list", false, [&](PGconn* c) -> Result<JournalListing> {
    // One snapshot, so that the three lists agree with each other.
    if (auto b = j.run(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !b.ok())
      return j.fail("list: " + b.error);
    // with() was asked for no transaction, since this one needs its own isolation level, so it has
    // to be ended here. This runs before checkin(), which would close a connection still in a
    // transaction.
    struct End {
      Impl& j;
      PGconn* c;
      ~End() { j.run(c, "COMMIT"); }
    } end{j, c};
    JournalListing out;
    auto waiting = j.entries(
        c, "list", "SELECT " + cols + " FROM vorna_jobs WHERE state = 'waiting' ORDER BY id", {}, false);
    if (!waiting.ok()) return waiting.error();
    auto running = j.entries(
        c, "list", "SELECT " + cols + " FROM vorna_jobs WHERE state = 'running' ORDER BY id", {}, false);
    if (!running.ok()) return running.error();
    auto finished =
        j.entries(c, "list",
                  "SELECT " + cols + " FROM vorna_jobs WHERE state IN " + kFinishedStates +
                      " ORDER BY finished_at DESC, id DESC LIMIT " + std::to_string(Journal::kListedFinished),
                  {}, false);
    if (!finished.ok()) return finished.error();
    return JournalListing{std::move(waiting).value(), std::move(running).value(),
                          std::move(finished).value()};
  });
}

Result<double> PgJournal::agentCostSince(WallTime since) {
  Impl& j = *impl_;
  // A cost that is NULL or not above 0 counts as 0, and one above kMaxRunCostUsd counts as that
  // cap. coalesce covers the case of no rows, where sum gives NULL. Waiting and running jobs have
  // no finished_at and stay out.
  return j.with("sum the agent's costs", false, [&](PGconn* c) -> Result<double> {
    // Each cost as chargeableCostUsd counts it, as one host's journal sums it.
    auto o = j.run(
        c,
        "SELECT coalesce(sum(CASE WHEN agent_cost_usd > 0 THEN least(agent_cost_usd, $2) ELSE 0 END), 0) "
        "FROM vorna_jobs WHERE finished_at >= $1",
        {number(toMs(since)), real(kMaxRunCostUsd)});
    if (!o.ok()) return j.fail("sum the agent's costs: " + o.error);
    return Row{o.res.get(), 0}.dbl(0);
  });
}

// Takes the oldest job that may run and marks it running in one statement, so it needs no
// transaction around it. With waiting jobs 5 and 7 of one item and 6 of another, the first claim
// gets 5 and the second 6, since the running 5 holds 7 back. An empty answer means that nothing
// could be claimed now, not that nothing waits.
Result<std::optional<JournalEntry>> PgJournal::claim(WallTime start) {
  Impl& j = *impl_;
  // An older waiting job of the same item, even one another instance is
  // claiming this moment (locked, so skipped), keeps a younger one waiting:
  // each item's jobs start in the order they were accepted.
  const std::string sql =
      "WITH next AS (SELECT w.id FROM vorna_jobs w WHERE w.state = 'waiting' "
      "AND NOT EXISTS (SELECT 1 FROM vorna_jobs r WHERE r.item = w.item AND r.state = 'running') "
      "AND NOT EXISTS (SELECT 1 FROM vorna_jobs o WHERE o.item = w.item AND o.state = 'waiting' AND o.id < "
      "w.id) "
      "ORDER BY w.id LIMIT 1 FOR UPDATE SKIP LOCKED) "
      "UPDATE vorna_jobs j SET state = 'running', started_at = $1, instance = $2, lease_until = " +
      std::string(kDbNowMs) + " + $3 FROM next WHERE j.id = next.id AND j.state = 'waiting' RETURNING " +
      prefixed("j.") + ", j.body, j.signature";
  return j.with("claim a job", false, [&](PGconn* c) -> Result<std::optional<JournalEntry>> {
    auto o = j.run(c, sql, {number(toMs(start)), text(j.instance), number(toMs(j.lease))});
    // Two instances claimed jobs of one item at once: the index refused the
    // second; the next claim finds what is left.
    if (!o.ok() && o.state == "23505") return std::optional<JournalEntry>();
    if (!o.ok()) return j.fail("claim a job: " + o.error);
    if (PQntuples(o.res.get()) == 0) return std::optional<JournalEntry>();
    return std::optional<JournalEntry>(readEntry(Row{o.res.get(), 0}, true));
  });
}

// Ends a job this instance runs. For Stopped, failure carries the sender of the stop command and
// goes to stopped_by; the failure column is filled for Failed alone.
Status PgJournal::finish(std::int64_t id, JobState end, WallTime at, std::optional<Duration> elapsed,
                         std::string_view failure, const AgentReport* report) {
  Impl& j = *impl_;
  const std::string op = "mark job " + std::to_string(id) + " " + jobStateName(end);
  // The order fixes the numbers in the SQL: $1 to $5 here, $6 to $14 the report, $15 the instance,
  // $16 stopped_by, $17 whether the delivery stays. Without a report nine NULLs hold its places.
  std::vector<Param> p{number(id), text(jobStateName(end)), number(toMs(at)),
                       elapsed ? number(toMs(*elapsed)) : null(),
                       end == JobState::Failed ? text(failure) : null()};
  if (report) {
    for (Param x : {number(report->turns), real(report->costUsd), number(report->inputTokens),
                    number(report->outputTokens), number(report->cacheReadTokens),
                    number(report->cacheWriteTokens), text(report->sessionId),
                    report->complete ? text(report->subtype) : null(), text(report->finalMessage)})
      p.push_back(x);
  } else {
    for (int i = 0; i < 9; i++) p.push_back(null());
  }
  p.push_back(text(j.instance));
  p.push_back(end == JobState::Stopped ? text(failure) : null());
  p.push_back(text(j.keeps(end)));
  return j.with(op, false, [&](PGconn* c) -> Status {
    auto o = j.run(
        c,
        "UPDATE vorna_jobs SET state = $2, finished_at = $3, elapsed_ms = $4, failure = $5, body = CASE WHEN "
        "$17 = 1 THEN body END, signature = CASE WHEN $17 = 1 THEN signature END, lease_until = NULL, "
        "agent_turns = $6, agent_cost_usd = $7, "
        "agent_input_tokens = $8, agent_output_tokens = $9, agent_cache_read_tokens = $10, "
        "agent_cache_write_tokens = $11, agent_session = $12, agent_subtype = $13, agent_result = $14, "
        "stopped_by = $16 WHERE id = $1 AND state = 'running' AND instance = $15",
        p);
    if (!o.ok()) return j.fail(op + ": " + o.error);
    // No row means that the job is not running under this instance, for example after another
    // one's expire(). Conflict lets the caller tell that from a failed write.
    if (std::string(PQcmdTuples(o.res.get())) != "1") {
      Error e = j.fail(op + ": not running on this instance (another instance took it over)");
      e.code = ErrorCode::Conflict;
      return e;
    }
    return okStatus();
  });
}

// Returns the ids whose lease was extended. One missing from the answer is no longer running under
// this instance, so the caller has lost it. A lease that ran out but that no expire() has ended
// yet is still renewed.
Result<std::vector<std::int64_t>> PgJournal::renew(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::vector<std::int64_t>();
  Impl& j = *impl_;
  return j.with("renew the leases", false, [&](PGconn* c) -> Result<std::vector<std::int64_t>> {
    auto o =
        j.run(c,
              "UPDATE vorna_jobs SET lease_until = " + std::string(kDbNowMs) +
                  " + $2 WHERE id = ANY($1::bigint[]) AND state = 'running' AND instance = $3 RETURNING id",
              {text(idArray(ids)), number(toMs(j.lease)), text(j.instance)});
    if (!o.ok()) return j.fail("renew the leases: " + o.error);
    std::vector<std::int64_t> kept;
    for (int i = 0; i < PQntuples(o.res.get()); i++) kept.push_back(Row{o.res.get(), i}.integer(0));
    return kept;
  });
}

// Interrupts running jobs whose lease is past, whichever instance held them, and returns them with
// their deliveries. mine keeps out the jobs the caller still runs, whose renewal may just be late.
Result<std::vector<JournalEntry>> PgJournal::expire(const std::vector<std::int64_t>& mine, WallTime now) {
  Impl& j = *impl_;
  // The update may clear body and signature, and RETURNING shows the new row, so the old values
  // come from gone. SKIP LOCKED lets instances that sweep at once divide the rows, so a job is
  // returned to one of them.
  const std::string sql =
      "WITH gone AS (SELECT id, body, signature FROM vorna_jobs WHERE state = 'running' AND lease_until < " +
      std::string(kDbNowMs) +
      " AND NOT (id = ANY($1::bigint[])) FOR UPDATE SKIP LOCKED) "
      "UPDATE vorna_jobs j SET state = 'interrupted', finished_at = $2, body = CASE WHEN $3 = 1 THEN j.body "
      "END, signature = CASE WHEN $3 = 1 THEN j.signature END, lease_until = NULL FROM gone WHERE j.id = "
      "gone.id AND j.state = 'running' RETURNING " +
      prefixed("j.") + ", gone.body, gone.signature";
  return j.with("interrupt the jobs whose lease ran out", false, [&](PGconn* c) {
    return j.entries(c, "interrupt the jobs whose lease ran out", sql,
                     {text(idArray(mine)), number(toMs(now)), text(j.keeps(JobState::Interrupted))}, true);
  });
}

// Undoes claim() for jobs that did not start. The row keeps its id, and claim() goes by id, so the
// job gets its old place in the order back; the notification wakes listeners for it.
Status PgJournal::release(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return okStatus();
  Impl& j = *impl_;
  return j.with("put claimed jobs back", false, [&](PGconn* c) -> Status {
    auto o =
        j.run(c,
              "WITH back AS (UPDATE vorna_jobs SET state = 'waiting', started_at = NULL, instance = NULL, "
              "lease_until = NULL WHERE id = ANY($1::bigint[]) AND state = 'running' AND instance = $2 "
              "RETURNING id) SELECT pg_notify('" +
                  std::string(kChannel) + "', '') FROM back",
              {text(idArray(ids)), text(j.instance)});
    if (!o.ok()) return j.fail("put claimed jobs back: " + o.error);
    return okStatus();
  });
}

void PgJournal::keepBodiesFor(Duration keep) {
  impl_->keepBodiesMs = toMs(keep);
}

Result<std::optional<JournalEntry>> PgJournal::lastRetryable(std::string_view repo, std::int64_t n) {
  Impl& j = *impl_;
  const std::string item = asciiLower(std::string(repo)) + "#" + std::to_string(n);
  const std::string sql = std::string("SELECT ") + kColumns +
                          ", body, signature FROM vorna_jobs WHERE item = $1 AND state IN " +
                          kRetryableStates + " ORDER BY id DESC LIMIT 1";
  return j.with("find the job to retry", false, [&](PGconn* c) -> Result<std::optional<JournalEntry>> {
    auto o = j.run(c, sql, {text(item)});
    if (!o.ok()) return j.fail("find the job to retry: " + o.error);
    if (PQntuples(o.res.get()) == 0) return std::optional<JournalEntry>();
    const Row r{o.res.get(), 0};
    // The item's newest job in these states decides: if its body is gone the answer is nothing,
    // even when an older job still has one.
    if (r.isNull(kBodyColumn)) return std::optional<JournalEntry>();
    return std::optional<JournalEntry>(readEntry(r, true));
  });
}

// First drops the deliveries kept past their time, then deletes the jobs that ended more than 30
// days ago; the count covers the deleted rows alone. The two statements commit separately: if the
// second fails, the first stays done, and a later call can run both again.
Result<std::size_t> PgJournal::prune(WallTime now) {
  Impl& j = *impl_;
  return j.with("prune", false, [&](PGconn* c) -> Result<std::size_t> {
    auto kept = j.run(c,
                      std::string("UPDATE vorna_jobs SET body = NULL, signature = NULL WHERE state IN ") +
                          kRetryableStates + " AND body IS NOT NULL AND finished_at < $1",
                      {number(toMs(now) - j.keepBodiesMs.load())});
    if (!kept.ok()) return j.fail("prune: " + kept.error);
    auto o = j.run(
        c, std::string("DELETE FROM vorna_jobs WHERE state IN ") + kFinishedStates + " AND finished_at < $1",
        {number(toMs(now - Journal::kKeepFinished))});
    if (!o.ok()) return j.fail("prune: " + o.error);
    return static_cast<std::size_t>(std::stoull(PQcmdTuples(o.res.get())));
  });
}

// Blocks until wake is readable, a notification comes or the timeout passes, and does not tell
// which. A notification sent while no listener is connected is lost, so the caller has to look for
// jobs after a plain timeout too.
void PgJournal::waitForJobs(Duration timeout, int wake) {
  Impl& j = *impl_;
  if (j.listener && PQstatus(j.listener) != CONNECTION_OK) {
    PQfinish(j.listener);
    j.listener = nullptr;
  }
  const auto now = std::chrono::steady_clock::now();
  // The listener stays outside the pool and its count, as LISTEN belongs to the session. If it
  // cannot be set up, the wait goes on without it, and the next try comes after kReconnectPause at
  // the earliest.
  if (!j.listener && now - j.listenerFailed >= kReconnectPause) {
    Result<PGconn*> c = j.connect();
    if (c.ok()) {
      PgResult res(PQexec(c.value(), (std::string("LISTEN ") + kChannel).c_str()));
      if (res && PQresultStatus(res.get()) == PGRES_COMMAND_OK) {
        j.listener = c.value();
      } else {
        PQfinish(c.value());
        j.listenerFailed = now;
      }
    } else {
      j.listenerFailed = now;
    }
  }
  // poll ignores a negative descriptor, so without a listener just wake and the timeout count.
  // wake is polled but not read here; emptying it is left to the caller.
  pollfd fds[2] = {{wake, POLLIN, 0}, {j.listener ? PQsocket(j.listener) : -1, POLLIN, 0}};
  // A negative timeout is raised to 0 in the call below, as poll would take it for no limit.
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  ::poll(fds, 2, std::max(ms, 0));
  if (j.listener && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
    // Notifications carry no payload and are dropped, so several accepts can share one wake-up.
    // Left unread, they would keep the socket readable and the next poll would return at once.
    PQconsumeInput(j.listener);
    while (PGnotify* n = PQnotifies(j.listener)) PQfreemem(n);
  }
}
