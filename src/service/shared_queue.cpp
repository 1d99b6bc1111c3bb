/*
 * Runs one background thread that takes jobs from the shared journal into the local queue and
 * keeps their leases alive, while worker threads report starts and ends back through the same
 * object. A claimed id enters inFlight_, which bounds further claims and lists the leases to
 * renew, and leaves it when the job ends, is refused or is given up. mu_ guards the id sets, the
 * accepted jobs and the stop flags, since both the thread and the workers change them. The stop
 * has an order: stopClaiming(), then the workers' own stop, then stop(), which joins the thread
 * before handing back what is still queued.
 */
#include "service/shared_queue.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "feedback/feedback.h"
#include "feedback/feedback_observer.h"
#include "feedback/feedback_text.h"
#include "journal/journal_record.h"
#include "webhook/intake.h"

namespace {

// Jobs accepted here but claimed elsewhere are forgotten after this many.
constexpr std::size_t kAcceptedKept = 2 * JobQueue::kCapacity;

// "issue_comment on acme/api#12 by @alice", the row's values escaped.
std::string describe(const JournalEntry& e) {
  return escapeControls(e.Job.EventType) + " on " + escapeControls(e.Job.Repo) + "#" +
         std::to_string(e.Job.Number) + " by @" + escapeControls(e.Job.Summoner);
}

constexpr const char* kTakenOver = "another instance took it over when its lease ran out";

}  // namespace

SharedQueue::SharedQueue(const Config& cfg, PgJournal& journal, JobQueue& local, Feedback* feedback)
    : cfg_(cfg),
      journal_(journal),
      local_(local),
      feedback_(feedback),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SharedQueue::~SharedQueue() {
  stop();
}

// workers_ is set before the thread exists because the loop uses it without a null check.
// lastPrune_ starts at now, as the journal was already pruned when it was opened, so the first
// prune here comes a day later.
void SharedQueue::start(Workers& workers) {
  workers_ = &workers;
  lastPrune_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { loop(); });
}

// The eventfd keeps its count until read, so a wake sent while the thread is busy still ends its
// next wait, and several wakes merge into one.
void SharedQueue::wake() {
  const std::uint64_t one = 1;
  if (wakeFd_.get() >= 0) (void)!::write(wakeFd_.get(), &one, sizeof one);
}

// A third of the lease leaves room for a late or failed renewal before it runs out: a 15 s lease
// is renewed every 5 s, a 60 s one every 10 s.
Duration SharedQueue::renewEvery() const {
  return std::min<Duration>(kRenewEvery, journal_.lease() / 3);
}

void SharedQueue::accepted(Job job) {
  std::lock_guard lock(mu_);
  // The map is ordered by journal number, so the lowest goes first. A forgotten job can still run
  // here: claimWhileFree() then rebuilds it from its row.
  if (acceptedHere_.size() >= kAcceptedKept) acceptedHere_.erase(acceptedHere_.begin());
  const std::int64_t id = job.JournalID;
  acceptedHere_.insert_or_assign(id, std::move(job));
}

// A claim already past the check in claimWhileFree() may still reach the local queue; stop()
// releases it if no worker took it.
void SharedQueue::stopClaiming() {
  std::lock_guard lock(mu_);
  claiming_ = false;
}

void SharedQueue::stop() {
  {
    std::lock_guard lock(mu_);
    // Makes a second call, such as the destructor's after an explicit stop, do nothing.
    if (stopped_ && !thread_.joinable()) return;
    stopped_ = true;
    claiming_ = false;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  // What the workers never took stays claimed by no one else until its lease
  // runs out, and would then be marked interrupted: it goes back instead.
  std::vector<std::int64_t> unstarted;
  local_.visitWaiting([&](const Job& job, WallTime) {
    if (job.JournalID != 0) unstarted.push_back(job.JournalID);
  });
  if (Status s = journal_.release(unstarted); !s.ok()) logLine("warning: " + s.error().message);
}

Status SharedQueue::started(const Job& job) {
  std::lock_guard lock(mu_);
  if (lost_.contains(job.JournalID)) {
    // Taken over while it waited here: it must not start.
    lost_.erase(job.JournalID);
    // Frees the slot here, so a refused job no longer counts against the workers or has its lease
    // renewed.
    inFlight_.erase(job.JournalID);
    Error e = makeError("job journal " + journal_.display() + ": start job " + std::to_string(job.JournalID) +
                        ": " + kTakenOver);
    e.code = ErrorCode::Conflict;
    return e;
  }
  return okStatus();
}

Status SharedQueue::finished(const Job& job, const JobOutcome& outcome) {
  if (job.JournalID == 0) return okStatus();
  const WallTime now = std::chrono::system_clock::now();
  const AgentReport* report = outcome.report ? &*outcome.report : nullptr;
  // Before its end, so that the end is the last of the job's writes.
  if (!outcome.repoConfigBlob.empty() || outcome.resumedFrom != 0)
    if (Status kept =
            journal_.setRunFacts(job.JournalID, RunFacts{outcome.repoConfigBlob, outcome.resumedFrom});
        !kept.ok())
      return kept;
  // Any end other than the three tested below is recorded as Failed.
  JobState end = JobState::Failed;
  if (outcome.end == JobEnd::Done) end = JobState::Done;
  if (outcome.end == JobEnd::Interrupted) end = JobState::Interrupted;
  if (outcome.end == JobEnd::Stopped) end = JobState::Stopped;
  Status written = journal_.finish(job.JournalID, end, now, outcome.elapsed,
                                   end == JobState::Stopped ? outcome.stoppedBy : outcome.failure, report);
  if (written.ok()) {
    // No longer running, but still this instance's until its observers are told.
    std::lock_guard lock(mu_);
    // tendLeases() skips ids in ended_, so a job missing from a renewal because its end was just
    // written is not mistaken for one taken over.
    ended_.insert(job.JournalID);
  }
  return written;
}

void SharedQueue::jobFinished(const Job& job, const JobOutcome&) {
  {
    std::lock_guard lock(mu_);
    inFlight_.erase(job.JournalID);
    lost_.erase(job.JournalID);
    ended_.erase(job.JournalID);
  }
  // A slot is free now; without the wake the next claim could wait for the rest of the poll
  // interval.
  wake();
}

void SharedQueue::claimWhileFree() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // With 3 workers and 2 jobs in flight one more is claimed, then 3 >= 3 ends the loop. Queued
      // jobs count too, so this instance does not hoard work others could run.
      if (!claiming_ || inFlight_.size() >= workers_->size()) return;
    }
    const WallTime now = std::chrono::system_clock::now();
    Result<std::optional<JournalEntry>> claimed = journal_.claim(now);
    if (!claimed.ok()) {
      if (!claimFailing_) logLine("warning: " + claimed.error().message + "; trying again");
      claimFailing_ = true;
      return;
    }
    if (claimFailing_) logLine("[journal] claiming jobs again");
    claimFailing_ = false;
    if (!claimed.value()) return;
    JournalEntry& e = *claimed.value();
    std::optional<Job> job;
    {
      std::lock_guard lock(mu_);
      if (auto here = acceptedHere_.find(e.ID); here != acceptedHere_.end()) {
        job = std::move(here->second);
        acceptedHere_.erase(here);
      }
    }
    if (!job) {
      // Accepted by another instance: judged again here, as a restart would,
      // since only a row the service wrote may run.
      Result<Job> rebuilt = rebuildJob(cfg_, e);
      if (!rebuilt.ok()) {
        logLine("[journal] job " + std::to_string(e.ID) +
                " not run, marked failed: " + escapeControls(rebuilt.error().message));
        if (Status s = journal_.finish(e.ID, JobState::Failed, now, Duration{},
                                       "not run: " + rebuilt.error().message, nullptr);
            !s.ok())
          logLine("warning: " + s.error().message);
        // The rejected row took no slot, so the loop goes on to the next waiting job.
        continue;
      }
      job = std::move(rebuilt).value();
      if (feedback_ && feedback_->tracks())
        job->Tracking = feedback_->tracking(job->Event.Repository.FullName, job->Trigger.Number,
                                            trackingIntro(*job), e.CommentID, commentKeeper(journal_, e.ID));
    }
    {
      std::lock_guard lock(mu_);
      // Must come before enqueue: a worker could finish the job at once, and an insert after
      // jobFinished() had erased the id would occupy the slot for good.
      inFlight_.insert(e.ID);
    }
    if (!local_.enqueue(std::move(*job))) {
      // Not expected: no more are claimed than workers are free.
      std::lock_guard lock(mu_);
      inFlight_.erase(e.ID);
      if (Status s = journal_.release({e.ID}); !s.ok()) logLine("warning: " + s.error().message);
      return;
    }
  }
}

void SharedQueue::tendLeases() {
  std::vector<std::int64_t> mine;
  {
    std::lock_guard lock(mu_);
    mine.assign(inFlight_.begin(), inFlight_.end());
  }
  Result<std::vector<std::int64_t>> kept = journal_.renew(mine);
  if (!kept.ok()) {
    if (!renewFailing_) logLine("warning: " + kept.error().message + "; trying again");
    renewFailing_ = true;
    // Without an answer nothing can be said about which leases were lost, so no job is stopped and
    // no other instance's job is expired in this pass.
    return;
  }
  if (renewFailing_) logLine("[journal] leases renewed again");
  renewFailing_ = false;
  const auto now = std::chrono::steady_clock::now();
  for (std::int64_t id : mine) {
    if (std::find(kept->begin(), kept->end(), id) != kept->end()) continue;
    std::unique_lock lock(mu_);
    if (!inFlight_.contains(id) || ended_.contains(id)) continue;  // ended meanwhile
    // Recorded before stopJob(), so that a worker picking the job up in between is refused by
    // started(). Later passes find the entry and do not stop the job again.
    const bool first = lost_.try_emplace(id, now).second;
    // mu_ is released before calling into the workers and the queue, because the workers'
    // callbacks take it as well.
    lock.unlock();
    if (!first) continue;
    // Its stop sends SIGKILL after the grace by itself.
    if (workers_->stopJob(id, kTakenOver)) {
      logLine("[journal] job " + std::to_string(id) + ": " + kTakenOver +
              "; stopping its agent, its end is not written");
      continue;
    }
    bool queued = false;
    local_.visitWaiting([&](const Job& job, WallTime) { queued = queued || job.JournalID == id; });
    // Neither running nor waiting here: it ended without a worker (a stop
    // command took it out of this instance's queue). Its slot is free.
    if (!queued) {
      lock.lock();
      inFlight_.erase(id);
      lost_.erase(id);
    }
  }
  Result<std::vector<JournalEntry>> expired = journal_.expire(mine, std::chrono::system_clock::now());
  if (!expired.ok()) {
    logLine("warning: " + expired.error().message);
    return;
  }
  for (const JournalEntry& e : expired.value()) {
    std::string started = e.StartedAt ? " (started " + localTimeText(*e.StartedAt) + ")" : "";
    std::string line = "[journal] job " + std::to_string(e.ID) + " interrupted: " + describe(e) +
                       " was running on instance " + escapeControls(e.Instance) + ", whose lease ran out" +
                       started + "; it is not run again";
    // Only an entry that passes verification leads to a report on Gitea; otherwise the log line
    // alone tells of it, with the reason.
    if (Status verified = verifyEntry(cfg_, e); !verified.ok()) {
      line += "; not reported on Gitea: " + verified.error().message;
    } else if (feedback_) {
      reportInterruptedAtStart(*feedback_, e);
    }
    logLine(line);
  }
}

void SharedQueue::loop() {
  auto nextLease = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= nextLease) {
      tendLeases();
      // Counted from before the tending, so slow database calls do not stretch the interval
      // between renewals.
      nextLease = now + renewEvery();
      if (now - lastPrune_ >= std::chrono::hours(24)) {
        // Set before the attempt, so a failed prune is tried again after a day, not on every pass.
        lastPrune_ = now;
        if (Result<std::size_t> pruned = journal_.prune(std::chrono::system_clock::now()); !pruned.ok())
          logLine("warning: " + pruned.error().message);
      }
    }
    claimWhileFree();
    now = std::chrono::steady_clock::now();
    // A renewal due in 7 s gives a wait of 2 s, one due in 0.4 s a wait of 0.4 s, and an overdue
    // one no wait.
    const Duration wait =
        std::clamp<Duration>(std::chrono::duration_cast<Duration>(nextLease - now), Duration{}, kPollEvery);
    journal_.waitForJobs(wait, wakeFd_.get());
    // Reading resets the eventfd's count; left unread, it would stay readable and end every later
    // wait at once. Being non-blocking, the read returns immediately when there was no wake.
    std::uint64_t drained = 0;
    (void)!::read(wakeFd_.get(), &drained, sizeof drained);
  }
}
