// The bounded queue of summoned jobs, between the endpoint (which adds) and
// the workers (which take).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "events.h"

class JobQueue {
 public:
  static constexpr std::size_t kCapacity = 128;  // waiting jobs; running ones are not counted

  // Queues the job; never blocks. When kCapacity jobs are waiting it logs the
  // FULL line, drops the job and returns false. Safe from many threads.
  bool Enqueue(Job job);

  // Removes and returns the oldest waiting job, blocking while there is none;
  // nothing once the queue is closed.
  std::optional<Job> take();

  // Hands out no more jobs: every take, waiting or to come, returns nothing.
  // Jobs still waiting stay, and Enqueue still adds.
  void close();

  std::size_t waiting();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  bool closed_ = false;
};
