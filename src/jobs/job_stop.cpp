/*
 * The first request signals the steps and starts a timer thread waiting on changed_, which ended()
 * wakes; mu_ guards the flags both use.
 */
#include "jobs/job_stop.h"

#include <signal.h>

JobStop::JobStop(std::int64_t jobId, std::chrono::steady_clock::time_point started)
    : jobId_(jobId), started_(started) {}

JobStop::~JobStop() {
  ended();
}

bool JobStop::request(const std::string& by, Duration grace) {
  {
    std::lock_guard lock(mu_);
    if (requested_ || ended_) return false;
    requested_ = true;
    by_ = by;
  }
  steps_.stop(SIGTERM);
  timer_ = std::jthread([this, grace](std::stop_token stop) {
    std::unique_lock lock(mu_);
    // Only a full grace gets past this; ended_ set before the wait began returns at once.
    if (changed_.wait_for(lock, stop, grace, [this] { return ended_; }) || stop.stop_requested()) return;
    lock.unlock();
    steps_.stop(SIGKILL);
  });
  return true;
}

bool JobStop::requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

std::string JobStop::by() const {
  std::lock_guard lock(mu_);
  return by_;
}

void JobStop::ended() {
  std::lock_guard lock(mu_);
  // Set under the lock, so a later request returns false and starts no timer.
  ended_ = true;
  changed_.notify_all();
}
