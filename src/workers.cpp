#include "workers.h"

#include <signal.h>

#include <algorithm>

#include "log.h"
#include "text.h"

Workers::Workers(Config cfg, JobQueue& queue, std::vector<JobObserver*> observers, RunnerFactory makeRunner)
    : cfg_(std::move(cfg)),
      queue_(queue),
      observers_(std::move(observers)),
      makeRunner_(std::move(makeRunner)) {
  if (!makeRunner_) {
    makeRunner_ = [](const Job&, std::string linePrefix, ChildSet& children) -> std::unique_ptr<JobRunner> {
      return std::make_unique<ProcessRunner>(std::move(linePrefix), &children);
    };
  }
  const std::size_t count = static_cast<std::size_t>(std::max(cfg_.WorkerCount, 1));
  // With one worker lines need no tag: they cannot interleave.
  tagLines_ = count > 1;
  live_ = count;
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; i++) threads_.emplace_back([this] { loop(); });
}

Workers::~Workers() {
  stop();
}

void Workers::loop() {
  // The claim holds the job's item until the job is over, observers included.
  while (std::optional<JobQueue::Claim> claim = queue_.take()) runOne(claim->job());
  std::lock_guard<std::mutex> lock(mu_);
  live_--;
  ended_.notify_all();
}

void Workers::runOne(const Job& job) {
  auto start = std::chrono::steady_clock::now();
  // The repository's name and the event come from the delivery: escaped for the log.
  std::string tag = escapeControls(job.Event.Repository.FullName) + "#" + std::to_string(job.Trigger.Number);
  logLine("[job " + tag + "] starting (event=" + escapeControls(job.EventType) +
          " reason=" + job.Trigger.Reason + ")");
  for (JobObserver* o : observers_) o->jobStarted(job);
  std::unique_ptr<JobRunner> runner = makeRunner_(job, tagLines_ ? "[job " + tag + "] " : "", children_);
  Status handled = runJob(job, cfg_, *runner);
  auto elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  if (!handled.ok()) {
    logLine("[job " + tag + "] FAILED after " + formatDuration(elapsed) + ": " + handled.error().message);
  } else {
    logLine("[job " + tag + "] done in " + formatDuration(elapsed));
  }
  for (JobObserver* o : observers_) o->jobFinished(job, handled, elapsed);
}

std::size_t Workers::stop(Duration grace) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!stopped_) {
    stopped_ = true;
    queue_.close();
    children_.stop(SIGTERM);
    if (!ended_.wait_for(lock, grace, [this] { return live_ == 0; })) children_.stop(SIGKILL);
    lock.unlock();
    for (std::thread& t : threads_) t.join();
  }
  return queue_.waiting();
}

bool Workers::alive() {
  std::lock_guard<std::mutex> lock(mu_);
  return !stopped_ && live_ == threads_.size();
}
