// A task run on a thread of its own every so often (the daily prunings of the
// journal and of the mirrors), until the object goes: its destructor wakes the
// thread and waits for it, without waiting for the next turn.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"

class PeriodicTask {
 public:
  enum class First { Now, AfterInterval };

  // Runs task at once (First::Now) or after the first interval, then every
  // interval after the end of the previous run.
  PeriodicTask(Duration interval, First first, std::function<void()> task);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

 private:
  void loop(Duration interval, First first);

  std::function<void()> task_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is set
};
