// Job processing: the bounded queue of summoned jobs, the single worker loop,
// and the execution of one job (workspace, clone, branch, prompt, agent).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "config.h"
#include "error.h"
#include "events.h"

class Worker {
 public:
  static constexpr std::size_t kCapacity = 128;  // waiting jobs; the running one is not counted

  explicit Worker(Config cfg);

  // Queues the job; never blocks. When kCapacity jobs are waiting it logs the
  // FULL line, drops the job and returns false. Safe from many threads.
  bool Enqueue(Job job);

  // Removes and returns the oldest waiting job, blocking while there is none.
  // For the worker loop only.
  Job take();

  // The worker loop: takes jobs one by one and runs them. Never returns.
  void run();

  // Carries out one job. Worker thread only.
  Status handle(const Job& job);

  std::size_t waiting();

 private:
  Config cfg;
  std::mutex mu;
  std::condition_variable nonEmpty;
  std::deque<Job> queue;
};

// Creates the worker for the life of the process and starts its loop on a
// thread of its own.
Worker& NewWorker(Config cfg);
