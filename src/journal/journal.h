// The job journal: every accepted summons and its life (waiting, running,
// done, failed, interrupted, stopped) in one SQLite database, so that a 202 survives a
// restart, and the digests of accepted bodies, so that a replayed delivery is
// recognised. The only unit that knows SQLite.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/log.h"
#include "jobs/agent_report.h"
#include "jobs/job_queue.h"
#include "journal/job_summary.h"

// The journal keeps a WallTime to the millisecond.

// What the journal keeps of one accepted summons: the delivery itself, from
// which the job is rebuilt after a restart (signature check, then
// decideTrigger(EventType, Body)), and what the status page and the log lines
// show of it (the summary: item, title, branch, reason, summoner).
struct JournalJob : JobSummary {
  std::string EventType;  // X-Gitea-Event
  std::string Body;       // the delivery's bytes as received
  // X-Gitea-Signature as received. The agent runs as the service's user and
  // could write here too: checking the signature again when the job is
  // rebuilt keeps a row the service did not write from running.
  std::string Signature;
  std::int64_t RetryOf = 0;  // a retry: the job whose delivery it carries again; 0 otherwise
};

enum class JobState { Waiting, Running, Done, Failed, Interrupted, Stopped };

// "waiting", "running", "done", "failed", "interrupted", "stopped": as stored.
const char* jobStateName(JobState state);

// One job as the journal holds it.
struct JournalEntry {
  std::int64_t ID = 0;
  JobState State = JobState::Waiting;
  JournalJob Job;  // Body and Signature are filled only by recover(), for the waiting and running jobs
  WallTime AcceptedAt;
  std::optional<WallTime> StartedAt;
  std::optional<WallTime> FinishedAt;
  std::optional<Duration> Elapsed;    // done, failed, and interrupted by a clean stop
  std::string Failure;                // failed only
  std::optional<AgentReport> Report;  // what the agent reported of its run, when it was read
  std::int64_t CommentID = 0;         // its tracking comment on Gitea; 0: none known
  std::string Instance;               // a shared journal's: the instance that runs or ran it; "" unknown
  std::string RepoConfigBlob;         // the blob id of the repository's file it ran with; "": none
  std::int64_t ResumedFrom = 0;       // the job whose agent session it continued; 0: none
  std::string StoppedBy;              // stopped: who sent the stop command
  std::int64_t RetryOf = 0;           // a retry: the job it runs again; 0 otherwise
  std::string SavedBranch;            // where its unfinished work was saved; "": nowhere
};

// What a job ran with beyond the service's settings.
struct RunFacts {
  std::string RepoConfigBlob;    // "": no repository file
  std::int64_t ResumedFrom = 0;  // 0: a fresh session
  std::string SavedBranch{};     // where its unfinished work was pushed; "": nowhere
};

enum class AcceptOutcome {
  Accepted,  // recorded durably as waiting
  Full,      // kCapacity jobs are waiting: nothing recorded
  ItemFull,  // kItemCapacity jobs of the same item are waiting: nothing recorded
  Replay,    // the same body was accepted within kReplayWindow: nothing recorded
};

struct Acceptance {
  AcceptOutcome Outcome = AcceptOutcome::Accepted;
  std::int64_t ID = 0;  // Accepted: the job's number in the journal
  WallTime AcceptedAt;  // Accepted: now; Replay: when the same body was accepted; Full: unset
};

// A waiting job whose body is already in the journal: a copy, never run.
struct CopiedJob {
  JournalEntry Entry;
  std::int64_t Original = 0;  // the job that holds the same body
};

// What start-up finds.
struct Recovery {
  std::vector<JournalEntry> Waiting;      // in the order they were accepted, bodies included
  std::vector<JournalEntry> Interrupted;  // were running, bodies included; now marked interrupted
  // Waiting jobs whose body (its digest computed again) another job holds:
  // one waiting before it, one running, or one accepted within kReplayWindow.
  // Still waiting: the caller abandons them.
  std::vector<CopiedJob> Copies;
};

// A waiting job that will never run, and why: its failure text.
struct Abandoned {
  std::int64_t ID = 0;
  std::string Reason;
};

// What the status page shows.
struct JournalListing {
  std::vector<JournalEntry> Waiting;   // oldest first
  std::vector<JournalEntry> Running;   // oldest first
  std::vector<JournalEntry> Finished;  // the last kListedFinished, newest first
};

// The digest the journal keeps of an accepted body: SHA-256, lower-case hex.
inline std::string bodyDigest(std::string_view body) {
  return sha256Hex(body);
}

// Where the intake records the summonses it accepts: the SQLite journal, or
// NullJournal when there is none, so that there is one way to accept.
class JobJournal {
 public:
  virtual ~JobJournal() = default;
  // Replay, Full, or the job recorded as waiting (see Journal::accept).
  virtual Result<Acceptance> accept(const JournalJob& job, std::string_view digest, WallTime now) = 0;
  // Ends waiting jobs that will never run as failed, all in one transaction.
  virtual Status abandon(const std::vector<Abandoned>& jobs, WallTime now) = 0;
  // The id of job `id`'s tracking comment on Gitea, in whatever state the job is.
  virtual Status setCommentId(std::int64_t id, std::int64_t commentId) = 0;
  // Ends waiting jobs that a stop command took out of the queue, `by` its sender.
  virtual Status stopWaiting(const std::vector<std::int64_t>& ids, std::string_view by, WallTime now) = 0;
  // The item's most recent job that ended failed, interrupted or stopped,
  // with its body and signature; nothing when there is none or its body is
  // no longer kept.
  virtual Result<std::optional<JournalEntry>> lastRetryable(std::string_view repo, std::int64_t number) = 0;
  // True when the journal is the queue of a deployment of several instances:
  // an accepted job is claimed from it by whichever instance has a worker
  // free, not queued in this process.
  virtual bool shared() const { return false; }
  // A shared journal: ends the item's waiting jobs that no instance claimed
  // yet as stopped, `by` the stop command's sender; how many. Other journals
  // hold no job the queue does not: none.
  virtual Result<std::size_t> stopItemWaiting(std::string_view /*repo*/, std::int64_t /*number*/,
                                              std::string_view /*by*/, WallTime /*now*/) {
    return std::size_t{0};
  }
};

// A journal that keeps the jobs (SQLite's, or PostgreSQL's shared by several
// instances): what the operator's listener and the daily budget read of it.
class StoredJournal : public JobJournal {
 public:
  // Whether the journal can take a summons now; the error says why not.
  virtual Status usable() = 0;
  virtual Result<std::size_t> waiting() = 0;
  virtual Result<JournalListing> list() = 0;
  // The sum of the agent's reported costs of the jobs that ended at `since` or later.
  virtual Result<double> agentCostSince(WallTime since) = 0;
};

// The journal of a service without VORNA_STATE_DIR: keeps nothing, so every
// summons is accepted (as job 0) and only the queue's bound applies.
class NullJournal final : public JobJournal {
 public:
  Result<Acceptance> accept(const JournalJob&, std::string_view, WallTime now) override {
    return Acceptance{AcceptOutcome::Accepted, 0, now};
  }
  Status abandon(const std::vector<Abandoned>&, WallTime) override { return okStatus(); }
  Status setCommentId(std::int64_t, std::int64_t) override { return okStatus(); }
  Status stopWaiting(const std::vector<std::int64_t>&, std::string_view, WallTime) override {
    return okStatus();
  }
  Result<std::optional<JournalEntry>> lastRetryable(std::string_view, std::int64_t) override {
    return std::optional<JournalEntry>();
  }
  // The one every caller without a journal shares; it holds no state.
  static NullJournal& instance();
};

// One open journal. All operations are safe from any number of threads at
// once; each write is one transaction that is on disk when the call returns.
// Errors read "journal FILE: REASON" (at open) or "journal FILE: OPERATION:
// REASON"; none of them deletes, repairs or rewrites the file.
class Journal final : public StoredJournal {
 public:
  // Waiting jobs; running ones are not counted. The journal never promises
  // more than the queue can hold.
  static constexpr std::size_t kCapacity = JobQueue::kCapacity;
  // Waiting jobs of one item (repository ignoring ASCII case, and number): the queue's share.
  static constexpr std::size_t kItemCapacity = JobQueue::kItemCapacity;
  static constexpr std::chrono::hours kReplayWindow{24};
  static constexpr std::chrono::hours kKeepFinished{24 * 30};
  static constexpr int kListedFinished = 50;
  static constexpr int kSchemaVersion = 6;
  static constexpr const char* kFileName = "journal.sqlite3";

  // Opens DIR/journal.sqlite3, creating the database (not the directory) when
  // it is missing, and brings an older schema up to kSchemaVersion, one step
  // at a time, each in its own transaction. Fails when the file is not a
  // journal this version can use (newer schema version, foreign tables,
  // damaged), cannot be written, is held by another process, or when it or
  // its -wal or -shm file is not a regular file in DIR (a symbolic link is not
  // followed). The journal and its side files are made 0600, whatever the umask.
  static Result<std::unique_ptr<Journal>> open(const std::string& dir);
  // Another process (a running service) holds DIR's lock, so that open would
  // fail; false also when DIR cannot be opened at all.
  static bool heldElsewhere(const std::string& dir);

  ~Journal() override;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& path() const;  // DIR/journal.sqlite3

  // In one transaction: Replay when a body with this digest was accepted in
  // the kReplayWindow before now, else Full when kCapacity jobs are waiting,
  // else ItemFull when kItemCapacity jobs of the job's item are, else records
  // the job as waiting. A failed write is an error, not Full, and
  // so is a file deleted or replaced since it was opened (what is written
  // then would be lost).
  Result<Acceptance> accept(const JournalJob& job, std::string_view digest, WallTime now) override;

  // Ends waiting jobs that will never run as failed (started and ended at
  // now, the reason as failure), in one transaction: one sync however many.
  // A job that is no longer waiting is left as it is.
  Status abandon(const std::vector<Abandoned>& jobs, WallTime now) override;

  // Whether the journal can take a summons now: an error when its file was
  // deleted or replaced since it was opened, or when the last write failed
  // because the disk is full (until a write succeeds again).
  Status usable() override;

  // The transitions; each fails when the job is not in the state it leaves
  // (waiting for markRunning, running for the others). The agent's report,
  // when given, is kept with the job's end.
  Status markRunning(std::int64_t id, WallTime start);
  Status markDone(std::int64_t id, WallTime end, Duration elapsed, const AgentReport* report = nullptr);
  Status markFailed(std::int64_t id, WallTime end, Duration elapsed, std::string_view failure,
                    const AgentReport* report = nullptr);
  Status markInterrupted(std::int64_t id, WallTime end, Duration elapsed,
                         const AgentReport* report = nullptr);
  // A running job a stop command ended, `by` its sender.
  Status markStopped(std::int64_t id, WallTime end, Duration elapsed, std::string_view by,
                     const AgentReport* report = nullptr);
  // Waiting jobs a stop command ended before they ran, in one transaction; a
  // job that is no longer waiting is left as it is.
  Status stopWaiting(const std::vector<std::int64_t>& ids, std::string_view by, WallTime now) override;

  // The sum of the agent's reported costs of the jobs that ended at `since` or later.
  Result<double> agentCostSince(WallTime since) override;

  Status setCommentId(std::int64_t id, std::int64_t commentId) override;
  // Keeps what job `id` ran with, in whatever state it is.
  Status setRunFacts(std::int64_t id, const RunFacts& facts);

  // At start-up, before any job runs: marks every running job interrupted
  // (ended at now, no elapsed time) and returns those and the waiting jobs,
  // the copies among these apart. One transaction.
  Result<Recovery> recover(WallTime now);

  Result<std::size_t> waiting() override;
  Result<JournalListing> list() override;

  // Removes the jobs that finished more than kKeepFinished before now, with
  // their digests, and the bodies kept for a retry past their time; returns
  // how many jobs. Waiting and running jobs are never removed.
  Result<std::size_t> prune(WallTime now);

  // From now on the body and signature of a job that does not end done stay
  // for `keep` after its end (VORNA_RETRY_DAYS), so that a retry command can
  // queue it again; prune drops them after. Zero (the default): none stays.
  void keepBodiesFor(Duration keep);
  Result<std::optional<JournalEntry>> lastRetryable(std::string_view repo, std::int64_t number) override;

 private:
  struct Impl;
  explicit Journal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
