// The job journal in PostgreSQL, shared by every instance of a deployment
// (VORNA_JOURNAL_URL): the jobs and their deliveries, the replay digests, the
// tracking comments' ids, the agent's reports and so the day's costs. It is
// also the deployment's queue: an instance claims the oldest claimable
// waiting job in one transaction and holds it under a lease that it renews.
// The only unit that knows libpq.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "jobs/agent_report.h"
#include "journal/journal.h"

// The connection string as it may be shown: without its password, whether
// given as a URI ("postgresql://vorna:PW@db/vorna") or as key/value pairs.
std::string displayConnection(std::string_view conninfo);

// One open shared journal. Safe from any number of threads: it keeps a few
// connections, each used by one caller at a time, and opens them again by
// itself once the database is back. Errors read "job journal URL: OPERATION:
// REASON" with URL shown without its password.
class PgJournal final : public StoredJournal {
 public:
  // The same bounds as one host's journal: they are the deployment's now.
  static constexpr std::size_t kCapacity = Journal::kCapacity;
  static constexpr std::size_t kItemCapacity = Journal::kItemCapacity;
  static constexpr int kSchemaVersion = 2;
  // Connections for the workers' writes and the intake's; one more waits for notifications.
  static constexpr std::size_t kConnections = 8;

  // Connects, and makes or migrates the schema under an advisory lock (so that
  // instances of one version may start together). Fails when the database
  // cannot be reached, or holds a schema newer than this version knows.
  // `instance` names this process in the rows it runs; `lease` is how long
  // its claim on a running job holds without renewal. `password`, when not
  // empty, is the one PGPASSWORD gave (it is kept from the environment that
  // the jobs inherit): a password in the string itself wins.
  static Result<std::unique_ptr<PgJournal>> open(const std::string& conninfo, std::string instance,
                                                 Duration lease, std::string password = "");
  ~PgJournal() override;
  PgJournal(const PgJournal&) = delete;
  PgJournal& operator=(const PgJournal&) = delete;

  const std::string& display() const;   // the connection string without its password
  const std::string& instance() const;  // "HOST-PID"
  Duration lease() const;

  // In one transaction under the deployment's accept lock: Replay, Full,
  // ItemFull, or the job recorded as waiting, and idle workers everywhere told.
  Result<Acceptance> accept(const JournalJob& job, std::string_view digest, WallTime now) override;
  Status abandon(const std::vector<Abandoned>& jobs, WallTime now) override;
  Status setCommentId(std::int64_t id, std::int64_t commentId) override;
  // Also ends jobs claimed here that never started (a stop command found
  // them in this instance's queue).
  Status stopWaiting(const std::vector<std::int64_t>& ids, std::string_view by, WallTime now) override;
  bool shared() const override { return true; }
  Result<std::size_t> stopItemWaiting(std::string_view repo, std::int64_t number, std::string_view by,
                                      WallTime now) override;
  // Keeps what job `id` ran with (the repository's file, the session it continued).
  Status setRunFacts(std::int64_t id, const RunFacts& facts);

  // An error while the database does not answer (until an operation succeeds again).
  Status usable() override;
  Result<std::size_t> waiting() override;
  // The whole deployment's jobs, each with its instance.
  Result<JournalListing> list() override;
  Result<double> agentCostSince(WallTime since) override;

  // The oldest waiting job whose item runs nothing anywhere and that no older
  // waiting job of its item precedes, marked running on this instance under a
  // fresh lease, in one transaction; its body and signature included. Nothing
  // when there is none (or another instance took it meanwhile).
  Result<std::optional<JournalEntry>> claim(WallTime start);

  // The end of a job this instance runs (for a stopped one, `failure` is who
  // stopped it). A Conflict error when the job is no longer running here
  // (another instance took it over when its lease ran out).
  Status finish(std::int64_t id, JobState end, WallTime at, std::optional<Duration> elapsed,
                std::string_view failure, const AgentReport* report);

  // Renews the lease of the jobs `ids` this instance runs; returns those
  // still its own (the others were taken over).
  Result<std::vector<std::int64_t>> renew(const std::vector<std::int64_t>& ids);

  // Marks interrupted, once across the deployment, every running job whose
  // lease ran out, but for `mine` (this instance's, renewed by it); returns
  // them, bodies included, so that the interrupted comment can be made.
  Result<std::vector<JournalEntry>> expire(const std::vector<std::int64_t>& mine, WallTime now);

  // Puts jobs this instance claimed but never started back to waiting.
  Status release(const std::vector<std::int64_t>& ids);

  struct Counts {
    std::size_t waiting = 0;
    std::size_t running = 0;
    std::size_t runningElsewhere = 0;  // on other instances
  };
  Result<Counts> counts();

  // Removes the jobs that finished more than Journal::kKeepFinished before
  // now, and the deliveries kept for a retry past their time.
  Result<std::size_t> prune(WallTime now);

  // As Journal::keepBodiesFor (VORNA_RETRY_DAYS).
  void keepBodiesFor(Duration keep);
  Result<std::optional<JournalEntry>> lastRetryable(std::string_view repo, std::int64_t number) override;

  // Waits until a job is queued anywhere (a notification), `wake` is
  // readable, or `timeout` passes; opens its own listening connection again
  // as needed. The caller drains `wake`.
  void waitForJobs(Duration timeout, int wake);

 private:
  struct Impl;
  explicit PgJournal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
