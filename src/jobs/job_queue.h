// The bounded queue of summoned jobs, between the endpoint (which adds) and
// the workers (which take). First in, first out, except that two jobs for the
// same item (repository and issue or pull request number) never run at once:
// a job whose item is busy waits, in order, and the next job for another item
// is taken instead. Besides the bound on all waiting jobs, one item may hold
// only a few of them, so that summonses on one item cannot fill the queue
// while the workers have nothing else to do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gitea/events.h"
#include "jobs/job.h"
#include "jobs/job_stop.h"

// The item a job works on: the repository's full name in ASCII lower case,
// '#', and the number.
std::string jobItem(const Job& job);
std::string itemKey(std::string_view repoFullName, std::int64_t number);

// The "[queue] FULL — dropping EVENT on OWNER/REPO" line of a job the queue
// cannot take, with ": N jobs already waiting on OWNER/REPO#N" when its item
// holds its whole share (itemWaiting not 0); values from the delivery escaped.
std::string queueFullLine(const Job& job, std::size_t itemWaiting = 0);

// What became of a job given to the queue. Tests as true when it was queued.
struct Admission {
  bool queued = false;
  // Refused: the jobs waiting on what was full, the whole queue or the job's item.
  std::size_t waiting = 0;
  bool itemFull = false;  // refused for its item's share, not for the whole queue

  explicit operator bool() const { return queued; }
};

class JobQueue {
 public:
  // Waiting jobs, those waiting for their item included; running ones are not counted.
  static constexpr std::size_t kCapacity = 128;
  // Waiting jobs of one item; its running job is not counted.
  static constexpr std::size_t kItemCapacity = 8;

  // A taken job and the hold on its item: no other job for the item is handed
  // out until the claim is gone.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    ~Claim();
    const Job& job() const { return job_; }
    // Where a stop of the job is asked for.
    JobStop& stop() const { return *stop_; }

   private:
    friend class JobQueue;
    Claim(JobQueue* queue, Job job, std::string item, std::shared_ptr<JobStop> stop);
    JobQueue* queue_;  // null once moved from
    Job job_;
    std::string item_;
    std::shared_ptr<JobStop> stop_;
  };

  // What a stop of an item finds: its waiting jobs, now out of the queue, and
  // the stop of its running job, if one runs.
  struct ItemStop {
    std::vector<Job> waiting;
    std::shared_ptr<JobStop> running;
  };

  // Queues the job; never blocks. When kCapacity jobs are waiting, or
  // kItemCapacity for the job's item, it logs the FULL line (queueFullLine),
  // drops the job and says so. Safe from many threads.
  Admission enqueue(Job job);

  // Removes and returns the oldest waiting job whose item is free, blocking
  // while there is none; nothing once the queue is closed.
  std::optional<Claim> take();

  // Hands out no more jobs: every take, waiting or to come, returns nothing.
  // Jobs still waiting stay, and enqueue still adds.
  void close();

  std::size_t waiting();

  // How many jobs will run before the waiting job that `is` picks out: the
  // waiting jobs queued before it, and the running jobs it waits for (the one
  // on its item, and every one when the jobs before it leave no worker free).
  // Nothing when no waiting job is picked out.
  std::optional<std::size_t> jobsAhead(const std::function<bool(const Job& job)>& is, std::size_t workers);

  // Calls visit with each waiting job and when it was queued, oldest first,
  // under the queue's lock: visit must not call back into the queue.
  void visitWaiting(
      const std::function<void(const Job& job, std::chrono::system_clock::time_point queued)>& visit);

  // Takes the waiting jobs of the item (jobItem's form) out of the queue, in
  // their order, and finds its running job's stop, in one step: no job of the
  // item is handed out between the two. With `keptBy` (a login), the waiting
  // jobs stay instead, each stopped by it as a worker takes it, so that they
  // end through the workers' record (a shared journal's claims); `waiting`
  // then holds copies of them.
  ItemStop stopItem(const std::string& item, const std::string& keptBy = "");

  // Calls visit with the stop of every job handed out and not yet released.
  void visitRunning(const std::function<void(JobStop& stop)>& visit);

  // Whether a job of the item (jobItem's form) with this trigger reason waits or runs.
  bool holds(const std::string& item, std::string_view reason);

 private:
  struct Entry {
    std::string item;
    Job job;
    std::chrono::system_clock::time_point queued;
    std::string stoppedBy{};  // stopItem(keep): its stop is asked for as it is taken
  };
  void release(const std::string& item);

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Entry> queue_;
  std::map<std::string, std::size_t> waitingByItem_;  // the items of queue_, counted
  struct Running {
    std::shared_ptr<JobStop> stop;
    std::string reason;  // its trigger's
  };
  std::map<std::string, Running> busy_;  // items of the claims out
  bool closed_ = false;
};
