// The job journal: every accepted summons and its life (waiting, running,
// done, failed, interrupted) in one SQLite database, so that a 202 survives a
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

#include "error.h"
#include "log.h"

using WallTime = std::chrono::system_clock::time_point;  // the journal keeps it to the millisecond

// What the journal keeps of one accepted summons: the delivery itself, from
// which the job is rebuilt after a restart (signature check, then
// DecideTrigger(EventType, Body)), and what the status page and the log lines
// show of it.
struct JournalJob {
  std::string EventType;  // X-Gitea-Event
  std::string Body;       // the delivery's bytes as received
  // X-Gitea-Signature as received. The agent runs as the service's user and
  // could write here too: checking the signature again when the job is
  // rebuilt keeps a row the service did not write from running.
  std::string Signature;
  std::string Repo;  // owner/name
  std::int64_t Number = 0;
  std::string Reason;    // the trigger's reason
  std::string Summoner;  // the login that summoned the bot (the sender)
  std::string Title;
  std::string Branch;   // the pull request's head branch, if any
  std::string HTMLURL;  // the item's page
};

enum class JobState { Waiting, Running, Done, Failed, Interrupted };

// "waiting", "running", "done", "failed", "interrupted": as stored.
const char* jobStateName(JobState state);

// One job as the journal holds it.
struct JournalEntry {
  std::int64_t ID = 0;
  JobState State = JobState::Waiting;
  JournalJob Job;  // Body and Signature are filled only by recover(), for the waiting jobs
  WallTime AcceptedAt;
  std::optional<WallTime> StartedAt;
  std::optional<WallTime> FinishedAt;
  std::optional<Duration> Elapsed;  // done, failed, and interrupted by a clean stop
  std::string Failure;              // failed only
  std::int64_t CommentID = 0;       // its tracking comment on Gitea; 0: none known
};

enum class AcceptOutcome {
  Accepted,  // recorded durably as waiting
  Full,      // kCapacity jobs are waiting: nothing recorded
  Replay,    // the same body was accepted within kReplayWindow: nothing recorded
};

struct Acceptance {
  AcceptOutcome Outcome = AcceptOutcome::Accepted;
  std::int64_t ID = 0;  // Accepted: the job's number in the journal
  WallTime AcceptedAt;  // Accepted: now; Replay: when the same body was accepted; Full: unset
};

// What start-up finds.
struct Recovery {
  std::vector<JournalEntry> Waiting;      // in the order they were accepted, bodies included
  std::vector<JournalEntry> Interrupted;  // were running; now marked interrupted
};

// What the status page shows.
struct JournalListing {
  std::vector<JournalEntry> Waiting;   // oldest first
  std::vector<JournalEntry> Running;   // oldest first
  std::vector<JournalEntry> Finished;  // the last kListedFinished, newest first
};

// The digest the journal keeps of an accepted body: SHA-256, lower-case hex.
std::string bodyDigest(std::string_view body);

// One open journal. All operations are safe from any number of threads at
// once; each write is one transaction that is on disk when the call returns.
// Errors read "journal FILE: REASON" (at open) or "journal FILE: OPERATION:
// REASON"; none of them deletes, repairs or rewrites the file.
class Journal {
 public:
  static constexpr std::size_t kCapacity = 128;  // waiting jobs; running ones are not counted
  static constexpr std::chrono::hours kReplayWindow{24};
  static constexpr std::chrono::hours kKeepFinished{24 * 30};
  static constexpr int kListedFinished = 50;
  static constexpr int kSchemaVersion = 2;
  static constexpr const char* kFileName = "journal.sqlite3";

  // Opens DIR/journal.sqlite3, creating the database (not the directory) when
  // it is missing, and brings an older schema up to kSchemaVersion, one step
  // at a time, each in its own transaction. Fails when the file is not a journal this version can use
  // (newer schema version, foreign tables, damaged), cannot be written, or is
  // held by another process.
  static Result<std::unique_ptr<Journal>> open(const std::string& dir);

  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& path() const;  // DIR/journal.sqlite3

  // In one transaction: Replay when a body with this digest was accepted in
  // the kReplayWindow before now, else Full when kCapacity jobs are waiting,
  // else records the job as waiting. A failed write is an error, not Full.
  Result<Acceptance> accept(const JournalJob& job, std::string_view digest, WallTime now);

  // The transitions; each fails when the job is not in the state it leaves
  // (waiting for markRunning, running for the others).
  Status markRunning(std::int64_t id, WallTime start);
  Status markDone(std::int64_t id, WallTime end, Duration elapsed);
  Status markFailed(std::int64_t id, WallTime end, Duration elapsed, std::string_view failure);
  Status markInterrupted(std::int64_t id, WallTime end, Duration elapsed);

  // The id of the job's tracking comment on Gitea, in whatever state the job is.
  Status setCommentId(std::int64_t id, std::int64_t commentId);

  // At start-up, before any job runs: marks every running job interrupted
  // (ended at now, no elapsed time) and returns those and the waiting jobs.
  Result<Recovery> recover(WallTime now);

  Result<std::size_t> waiting();
  Result<JournalListing> list();

  // Removes the jobs that finished more than kKeepFinished before now, with
  // their digests; returns how many. Waiting and running jobs are never removed.
  Result<std::size_t> prune(WallTime now);

 private:
  struct Impl;
  explicit Journal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
