// This instance's part in a deployment's queue kept in the shared journal
// (VORNA_JOURNAL_URL): a thread that claims a waiting job from the database
// whenever a worker here is free, and hands it to the local queue the workers
// take from; that renews the leases of the jobs claimed here every few
// seconds, stops a job whose lease another instance took over, and marks
// interrupted, once, the jobs of instances whose leases ran out. It keeps the
// jobs' lives in the journal for the workers (a record), and hears their ends
// (an observer). Owned by the service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/unique_fd.h"
#include "jobs/job_queue.h"
#include "jobs/workers.h"
#include "journal/pg_journal.h"
#include "settings/config.h"

class Feedback;

class SharedQueue final : public JobRecord, public JobObserver {
 public:
  // Waits for a notification at most this long before looking again, in case one was lost.
  static constexpr Duration kPollEvery = std::chrono::seconds(2);
  // Leases are renewed this often, or three times a lease when that is shorter.
  static constexpr Duration kRenewEvery = std::chrono::seconds(10);

  // The journal, the queue and the feedback (null: none) must outlive the object.
  SharedQueue(const Config& cfg, PgJournal& journal, JobQueue& local, Feedback* feedback);
  // stop(), unless it ran.
  ~SharedQueue() override;
  SharedQueue(const SharedQueue&) = delete;
  SharedQueue& operator=(const SharedQueue&) = delete;

  // Starts the thread, claiming for these workers (which must outlive the object).
  void start(Workers& workers);

  // A job the intake here accepted into the journal: should this instance
  // claim it, it runs as judged here, with the tracking comment made here.
  void accepted(Job job);

  // Claims no more jobs; the leases are still renewed. First of the stop.
  void stopClaiming();
  // Once the workers have stopped: ends the thread and puts the jobs claimed
  // here but never started back to waiting, for another instance.
  void stop();

  Status started(const Job& job) override;
  Status finished(const Job& job, const JobOutcome& outcome) override;
  void jobFinished(const Job& job, const JobOutcome& outcome) override;

 private:
  void loop();
  void claimWhileFree();
  void tendLeases();
  void wake();
  Duration renewEvery() const;

  Config cfg_;
  PgJournal& journal_;
  JobQueue& local_;
  Feedback* feedback_;
  Workers* workers_ = nullptr;
  UniqueFd wakeFd_;  // an eventfd that ends the thread's wait

  std::mutex mu_;
  bool claiming_ = true;
  bool stopped_ = false;
  std::set<std::int64_t> inFlight_;  // claimed here: queued here or running
  // Taken over by another instance: when its agent was first told to stop.
  std::map<std::int64_t, std::chrono::steady_clock::time_point> lost_;
  std::set<std::int64_t> ended_;              // their ends written, observers not yet told
  std::map<std::int64_t, Job> acceptedHere_;  // by journal number
  std::chrono::steady_clock::time_point lastPrune_{};
  bool claimFailing_ = false;  // the thread's own: a failed claim's warning is written once
  bool renewFailing_ = false;
  std::thread thread_;  // last: started once the rest is set
};
