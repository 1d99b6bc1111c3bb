#include "job_queue.h"

#include "log.h"

bool JobQueue::Enqueue(Job job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() < kCapacity) {
      queue_.push_back(std::move(job));
      changed_.notify_one();
      return true;
    }
  }
  logLine("[queue] FULL \u2014 dropping " + job.EventType + " on " + job.Event.Repository.FullName);
  return false;
}

std::optional<Job> JobQueue::take() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
  if (closed_) return std::nullopt;
  Job job = std::move(queue_.front());
  queue_.pop_front();
  return job;
}

void JobQueue::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

std::size_t JobQueue::waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}
