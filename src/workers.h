// The worker loop: the threads that take jobs from the queue and run them, and
// their stop. Owned by main; nothing here outlives the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "config.h"
#include "job.h"
#include "job_queue.h"

// Told about every job, from the thread that runs it (so from several threads
// at once when there are several workers). Both do nothing unless overridden.
class JobObserver {
 public:
  virtual ~JobObserver() = default;
  virtual void jobStarted(const Job& /*job*/) {}
  // outcome holds the failure text of a failed job.
  virtual void jobFinished(const Job& /*job*/, const Status& /*outcome*/, Duration /*elapsed*/) {}
};

// Makes the runner of one job: every line the job writes starts with
// linePrefix, and its children join `children`, through which a stop reaches them.
using RunnerFactory =
    std::function<std::unique_ptr<JobRunner>(const Job& job, std::string linePrefix, ChildSet& children)>;

class Workers {
 public:
  static constexpr Duration kStopGrace = std::chrono::seconds(10);

  // Starts cfg.WorkerCount threads (at least one). With more than one, every
  // line a job writes is prefixed with its tag "[job OWNER/REPO#N] ". The
  // queue and the observers must outlive the object. Without a factory, jobs
  // run with ProcessRunner.
  Workers(Config cfg, JobQueue& queue, std::vector<JobObserver*> observers = {},
          RunnerFactory makeRunner = {});
  // stop(), unless it ran already.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Takes no new job, sends SIGTERM to what the running jobs started (an
  // agent with its whole process group), SIGKILL to whatever is left after
  // `grace`, and waits for the threads to end. Returns the number of jobs left
  // waiting in the queue. Later calls only return that number.
  std::size_t stop(Duration grace = kStopGrace);

  // True while every thread is in its loop, taking jobs: until stop.
  bool alive();

 private:
  void loop();
  void runOne(const Job& job);

  Config cfg_;
  JobQueue& queue_;
  std::vector<JobObserver*> observers_;
  RunnerFactory makeRunner_;
  ChildSet children_;
  bool tagLines_ = false;  // set before the threads start
  std::mutex mu_;
  std::condition_variable ended_;
  std::size_t live_ = 0;  // threads still in their loop
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};
