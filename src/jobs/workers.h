// The worker loop: the threads that take jobs from the queue and run them, and
// their stop. Owned by main; nothing here outlives the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobs/job_queue.h"
#include "jobs/job_runner.h"
#include "run/child.h"
#include "settings/config.h"

// Told about every job, from the thread that runs it (so from several threads
// at once when there are several workers). All do nothing unless overridden.
class JobObserver {
 public:
  virtual ~JobObserver() = default;
  virtual void jobStarted(const Job& /*job*/) {}
  // The agent's report so far, as its stream comes (with VORNA_AGENT_REPORT).
  virtual void jobProgress(const Job& /*job*/, const AgentReport& /*report*/) {}
  // The pull request's head the job checked out, before its agent starts (VORNA_COMMIT_STATUS).
  virtual void jobOnHead(const Job& /*job*/, const std::string& /*sha*/) {}
  virtual void jobFinished(const Job& /*job*/, const JobOutcome& /*outcome*/) {}
  // A bound held the job back before it started ("disk_reserve").
  virtual void jobHeld(const Job& /*job*/, std::string_view /*limit*/) {}
};

// Keeps the jobs' lives where a restart finds them (the journal). Unlike an
// observer it has a say: a job whose start is not written does not run, since
// a restart would run it again.
class JobRecord {
 public:
  virtual ~JobRecord() = default;
  virtual Status started(const Job& job) = 0;
  virtual Status finished(const Job& job, const JobOutcome& outcome) = 0;
};

// The record of a service without a journal: nothing kept, nothing refused.
class NoJobRecord final : public JobRecord {
 public:
  Status started(const Job&) override { return okStatus(); }
  Status finished(const Job&, const JobOutcome&) override { return okStatus(); }
};

// Makes the runner of one job: every line the job writes starts with
// linePrefix, and its children join `children`, the job's steps, through
// which a stop (the service's or the job's own) reaches them.
using RunnerFactory =
    std::function<std::unique_ptr<JobRunner>(const Job& job, std::string linePrefix, ChildSet& children)>;

class Workers {
 public:
  static constexpr Duration kStopGrace = std::chrono::seconds(10);
  // How long a failed write of a job's record waits before the next try, at
  // first and at most.
  static constexpr Duration kFirstRetry = std::chrono::seconds(1);
  static constexpr Duration kLongestRetry = std::chrono::seconds(30);

  // Starts cfg.WorkerCount threads (at least one). With more than one, every
  // line a job writes is prefixed with its tag "[job OWNER/REPO#N] ". The
  // queue, the observers, the record and the mirrors must outlive the object.
  // Without a factory, jobs run with ProcessRunner; without a record, none is
  // kept; without mirrors, every job clones over SSH.
  // With a disk watch, a job waits to start while the disk is short of its
  // reserve, and runs watched (see runJob).
  Workers(Config cfg, JobQueue& queue, std::vector<JobObserver*> observers = {},
          RunnerFactory makeRunner = {}, JobRecord* record = nullptr, MirrorCache* mirrors = nullptr,
          DiskWatch* disk = nullptr, const TranscriptStore* transcripts = nullptr);
  // stop(), unless it ran already.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Takes no new job, sends SIGTERM to what the running jobs started (an
  // agent with its whole process group), SIGKILL to whatever is left after
  // `grace`, and waits for the threads to end. A job that fails from the
  // start of the stop on ends as interrupted (one a stop command ended,
  // stopped). Returns the number of jobs left
  // waiting in the queue. Later calls only return that number.
  std::size_t stop(Duration grace = kStopGrace);

  // How many jobs the stop cut short.
  std::size_t interrupted();

  // Stops the running job with journal number `id` as a stop command would
  // (SIGTERM to its steps, SIGKILL after the grace), but ends it as
  // interrupted with `why` as its failure: another instance has taken it
  // over. False when no such job runs.
  bool stopJob(std::int64_t id, const std::string& why);

  // How many jobs may run at once: the number of threads.
  std::size_t size() const { return threads_.size(); }

  // True while every thread is in its loop, taking jobs: until stop.
  bool alive();

 private:
  void loop();
  void runOne(const Job& job, JobStop& stop);
  // Sends sig to what every running job started.
  void signalAll(int sig);
  // Writes until a write succeeds (true), the record refuses it or the stop
  // begins (false).
  bool keepTrying(const std::string& tag, const std::string& what, const std::function<Status()>& write);

  Config cfg_;
  JobQueue& queue_;
  std::vector<JobObserver*> observers_;
  RunnerFactory makeRunner_;
  NoJobRecord noRecord_;
  JobRecord& record_;
  MirrorCache* mirrors_;                // none: every job clones over SSH
  DiskWatch* disk_;                     // none: the disk is not watched
  const TranscriptStore* transcripts_;  // none: every job starts a new agent session
  // What jobs start after their steps (the save of a stopped job's work).
  ChildSet children_;
  bool tagLines_ = false;  // set before the threads start
  std::mutex mu_;
  std::condition_variable ended_;
  std::condition_variable stopping_;  // wakes the writes that wait to try again
  std::size_t live_ = 0;              // threads still in their loop
  std::size_t interrupted_ = 0;
  bool stopped_ = false;
  std::map<std::int64_t, std::string> cut_;  // stopJob's jobs, by journal number: why
  std::vector<std::thread> threads_;
};
