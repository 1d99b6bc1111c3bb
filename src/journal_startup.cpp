#include "journal_startup.h"

#include <string>
#include <vector>

#include "journal_record.h"
#include "log.h"

namespace {

std::string count(std::size_t n, const std::string& what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// "issue_comment on acme/api#12 by @alice"
std::string describe(const JournalEntry& e) {
  return e.Job.EventType + " on " + e.Job.Repo + "#" + std::to_string(e.Job.Number) + " by @" +
         e.Job.Summoner;
}

void logPruned(std::size_t pruned) {
  if (pruned > 0)
    logLine("[journal] pruned " + count(pruned, "job") + " that finished more than " +
            std::to_string(Journal::kKeepFinished.count() / 24) + " days ago");
}

}  // namespace

JournalService::JournalService(std::unique_ptr<Journal> journal, std::vector<JournalEntry> interrupted)
    : journal_(std::move(journal)), interrupted_(std::move(interrupted)), observer_(*journal_) {
  pruner_ = std::jthread([this](std::stop_token st) { pruneDaily(st); });
}

JournalService::~JournalService() = default;

Result<std::unique_ptr<JournalService>> JournalService::start(const Config& cfg, JobQueue& queue,
                                                              const ResumeHook& resuming) {
  Result<std::unique_ptr<Journal>> opened = Journal::open(cfg.StateDir);
  if (!opened.ok()) return opened.error();
  Journal& journal = *opened.value();
  const WallTime now = std::chrono::system_clock::now();
  Result<std::size_t> pruned = journal.prune(now);
  if (!pruned.ok()) return pruned.error();
  Result<Recovery> recovered = journal.recover(now);
  if (!recovered.ok()) return recovered.error();

  std::vector<std::string> details;
  for (const JournalEntry& e : recovered->Interrupted) {
    std::string started = e.StartedAt ? " (started " + localTimeText(*e.StartedAt) + ")" : "";
    // Its agent may have pushed or commented half-way: running it again could do that twice.
    details.push_back("[journal] job " + std::to_string(e.ID) + " interrupted: " + describe(e) +
                      " was running when vorna-bot ended" + started + "; it is not run again");
  }
  std::size_t resumed = 0;
  std::size_t dropped = 0;
  for (const JournalEntry& e : recovered->Waiting) {
    Result<Job> job = rebuildJob(cfg, e);
    if (job.ok() && resuming) resuming(job.value(), e, resumed, journal);
    if (job.ok() && queue.Enqueue(std::move(job).value())) {
      resumed++;
      continue;
    }
    const std::string why = job.ok() ? "queue full" : job.error().message;
    if (Status s = abandonJob(journal, e.ID, now, "not resumed: " + why); !s.ok()) return s.error();
    details.push_back("[journal] job " + std::to_string(e.ID) + " not resumed: " + describe(e) + ": " + why +
                      "; marked failed");
    dropped++;
  }
  logLine("job journal " + journal.path() + ": " + count(resumed, "job") + " resumed, " +
          std::to_string(recovered->Interrupted.size()) + " interrupted" +
          (dropped > 0 ? ", " + std::to_string(dropped) + " not resumed" : ""));
  for (const std::string& line : details) logLine(line);
  logPruned(pruned.value());
  return std::unique_ptr<JournalService>(
      new JournalService(std::move(opened).value(), std::move(recovered.value().Interrupted)));
}

void JournalService::pruneDaily(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Nothing but the stop wakes it before the day is over.
    wake_.wait_for(lock, stop, kPruneEvery, [] { return false; });
    if (stop.stop_requested()) return;
    Result<std::size_t> pruned = journal_->prune(std::chrono::system_clock::now());
    if (pruned.ok()) {
      logPruned(pruned.value());
    } else {
      logLine("warning: " + pruned.error().message);
    }
  }
}
