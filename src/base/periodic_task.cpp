/*
 * Runs the task on its own thread with the mutex released, so the destructor can set the stop flag
 * during a run, though its join still waits for that run to end.
 */
#include "base/periodic_task.h"

PeriodicTask::PeriodicTask(Duration interval, First first, std::function<void()> task)
    : task_(std::move(task)), thread_([this, interval, first] { loop(interval, first); }) {}

PeriodicTask::~PeriodicTask() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void PeriodicTask::loop(Duration interval, First first) {
  std::unique_lock<std::mutex> lock(mu_);
  if (first == First::AfterInterval && wake_.wait_for(lock, interval, [this] { return stop_; })) return;
  while (!stop_) {
    lock.unlock();
    task_();
    lock.lock();
    if (wake_.wait_for(lock, interval, [this] { return stop_; })) return;
  }
}
