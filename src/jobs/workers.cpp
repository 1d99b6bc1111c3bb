#include "jobs/workers.h"

#include <signal.h>

#include <algorithm>
#include <atomic>

#include "base/log.h"
#include "base/text.h"
#include "jobs/transcripts.h"
#include "run/disk_watch.h"

namespace {

// Its number in the job journal; without one, its number since the start.
LogFields jobLogFields(const Job& job, const std::string& tag) {
  static std::atomic<std::int64_t> started{0};
  const std::int64_t number = job.JournalID != 0 ? job.JournalID : ++started;
  return LogFields{std::to_string(number), escapeControls(job.Event.Repository.FullName), tag};
}

}  // namespace

Workers::Workers(Config cfg, JobQueue& queue, std::vector<JobObserver*> observers, RunnerFactory makeRunner,
                 JobRecord* record, MirrorCache* mirrors, DiskWatch* disk, const TranscriptStore* transcripts)
    : cfg_(std::move(cfg)),
      queue_(queue),
      observers_(std::move(observers)),
      makeRunner_(std::move(makeRunner)),
      record_(record ? *record : noRecord_),
      mirrors_(mirrors),
      disk_(disk),
      transcripts_(transcripts) {
  if (!makeRunner_) {
    makeRunner_ = [this](const Job&, std::string linePrefix,
                         ChildSet& children) -> std::unique_ptr<JobRunner> {
      return std::make_unique<ProcessRunner>(std::move(linePrefix), &children, &children_);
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
  while (std::optional<JobQueue::Claim> claim = queue_.take()) {
    runOne(claim->job(), claim->stop());
    claim->stop().ended();
  }
  std::lock_guard<std::mutex> lock(mu_);
  live_--;
  ended_.notify_all();
}

bool Workers::keepTrying(const std::string& tag, const std::string& what,
                         const std::function<Status()>& write) {
  Duration wait = kFirstRetry;
  for (int tries = 1;; tries++) {
    Status written = write();
    if (written.ok()) {
      if (tries > 1)
        logLine("[job " + tag + "] " + what + " written after " + std::to_string(tries) + " tries");
      return true;
    }
    if (written.error().code == ErrorCode::Conflict) {
      // Someone else changed the record: no later try can take.
      logLine("warning: " + written.error().message);
      return false;
    }
    // Once: a full disk would otherwise write a line every few seconds.
    if (tries == 1) logLine("warning: " + written.error().message + "; trying again until it is written");
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_.wait_for(lock, wait, [this] { return stopped_; })) return false;
    wait = std::min(wait * 2, kLongestRetry);
  }
}

void Workers::runOne(const Job& queued, JobStop& stop) {
  // Which session it continues is known before it starts, so that its
  // tracking comment can say so; no other job of the item runs meanwhile.
  Job job = queued;
  if (transcripts_ && job.JournalID != 0)
    if (std::optional<KeptSession> kept =
            transcripts_->latest(job.Event.Repository.FullName, job.Trigger.Number))
      job.ContinuesJob = kept->job;
  // The repository's name and the event come from the delivery: escaped for the log.
  std::string tag = escapeControls(job.Event.Repository.FullName) + "#" + std::to_string(job.Trigger.Number);
  // The job's lines carry it in the journal's fields (VORNA_LOG=journal).
  const LogFieldsScope fields(jobLogFields(job, tag));
  // Not while the disk is short: its workspace would take what the journal needs.
  if (disk_ && disk_->spaceShort()) {
    logLine("[job " + tag + "] waits: the disk is short of its reserve (VORNA_DISK_RESERVE)");
    for (JobObserver* o : observers_) o->jobHeld(job, "disk_reserve");
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_ && disk_->spaceShort()) stopping_.wait_for(lock, std::chrono::seconds(1));
    if (stopped_) return;
  }
  // A job runs at most once: not before the record of its start is kept, so
  // that a restart does not run it again. Should the stop come first, it stays
  // waiting where the record keeps it.
  if (!keepTrying(tag, "its start", [&] { return record_.started(job); })) return;
  auto start = std::chrono::steady_clock::now();
  logLine("[job " + tag + "] starting (event=" + escapeControls(job.EventType) +
          " reason=" + job.Trigger.Reason + ")");
  for (JobObserver* o : observers_) o->jobStarted(job);
  std::unique_ptr<JobRunner> runner = makeRunner_(job, tagLines_ ? "[job " + tag + "] " : "", stop.steps());
  runner->headHook = [&](const std::string& sha) {
    for (JobObserver* o : observers_) o->jobOnHead(job, sha);
  };
  {
    // A job taken as the stop began: its steps start in a stopped set.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) stop.steps().stop(SIGTERM);
  }
  JobOutcome outcome = runJob(
      job, cfg_, *runner,
      [&](const AgentReport& report) {
        for (JobObserver* o : observers_) o->jobProgress(job, report);
      },
      mirrors_, &stop, disk_, transcripts_);
  outcome.elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  if (std::lock_guard<std::mutex> lock(mu_); cut_.contains(job.JournalID)) {
    // Taken over by another instance: whatever it did, it is not this one's to end.
    outcome.end = JobEnd::Interrupted;
    outcome.failure = cut_[job.JournalID];
    outcome.stoppedBy.clear();
    cut_.erase(job.JournalID);
  } else if (!outcome.done() && outcome.end != JobEnd::Stopped) {
    // Its agent got the stop's SIGTERM: not the job's own failure.
    if (stopped_) {
      outcome.end = JobEnd::Interrupted;
      interrupted_++;
    }
  }
  switch (outcome.end) {
    case JobEnd::Done:
      if (!outcome.skipped.empty()) {
        logLine("[job " + tag + "] skipped after " + roundedDuration(outcome.elapsed) + ": " +
                outcome.skipped);
      } else {
        logLine("[job " + tag + "] done in " + roundedDuration(outcome.elapsed));
      }
      break;
    case JobEnd::Failed:
      logLine("[job " + tag + "] FAILED after " + roundedDuration(outcome.elapsed) + ": " + outcome.failure);
      break;
    case JobEnd::Interrupted:
      logLine("[job " + tag + "] interrupted after " + roundedDuration(outcome.elapsed) + ": " +
              outcome.failure);
      break;
    case JobEnd::Stopped:
      logLine("[job " + tag + "] stopped by @" + escapeControls(outcome.stoppedBy) + " after " +
              formatDuration(std::chrono::round<std::chrono::seconds>(outcome.elapsed)));
      break;
  }
  // The record first: what observers report should be what a restart finds.
  // Past the stop one try only; a job left "running" is reported interrupted
  // at the next start and never run again.
  (void)keepTrying(tag, "its end", [&] { return record_.finished(job, outcome); });
  for (JobObserver* o : observers_) o->jobFinished(job, outcome);
}

std::size_t Workers::stop(Duration grace) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!stopped_) {
    stopped_ = true;
    stopping_.notify_all();
    queue_.close();
    signalAll(SIGTERM);
    if (!ended_.wait_for(lock, grace, [this] { return live_ == 0; })) signalAll(SIGKILL);
    lock.unlock();
    for (std::thread& t : threads_) t.join();
  }
  return queue_.waiting();
}

void Workers::signalAll(int sig) {
  children_.stop(sig);
  queue_.visitRunning([sig](JobStop& stop) { stop.steps().stop(sig); });
}

bool Workers::stopJob(std::int64_t id, const std::string& why) {
  if (id == 0) return false;
  bool found = false;
  std::lock_guard<std::mutex> lock(mu_);
  queue_.visitRunning([&](JobStop& stop) {
    if (stop.jobId() != id) return;
    found = true;
    cut_[id] = why;
    stop.request("", JobStop::kGrace);
  });
  return found;
}

std::size_t Workers::interrupted() {
  std::lock_guard<std::mutex> lock(mu_);
  return interrupted_;
}

bool Workers::alive() {
  std::lock_guard<std::mutex> lock(mu_);
  return !stopped_ && live_ == threads_.size();
}
