#include "service/journal_service.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "webhook/intake.h"

namespace {

std::string count(std::size_t n, const std::string& what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// "issue_comment on acme/api#12 by @alice", the row's values escaped.
std::string describe(const JournalEntry& e) {
  return escapeControls(e.Job.EventType) + " on " + escapeControls(e.Job.Repo) + "#" +
         std::to_string(e.Job.Number) + " by @" + escapeControls(e.Job.Summoner);
}

// A waiting job that is not resumed, and why.
struct Refusal {
  std::int64_t id = 0;
  std::string why;
};

// At most this many reasons are told apart in the summary line; the failure
// text of each row keeps its own.
constexpr std::size_t kSummaryReasons = 8;

// "[journal] 3 jobs not resumed, marked failed: queue full (2 jobs, 12 to 13);
// its signature does not match VORNA_WEBHOOK_SECRET (job 7)": one line
// however many, each reason once, in the order first met.
std::string refusalSummary(const std::vector<Refusal>& refused) {
  struct Group {
    std::string why;
    std::size_t jobs = 0;
    std::int64_t first = 0, last = 0;
  };
  std::vector<Group> groups;
  Group others{"other reasons"};
  for (const Refusal& r : refused) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.why == r.why; });
    Group* into = &others;
    if (g != groups.end()) {
      into = &*g;
    } else if (groups.size() < kSummaryReasons) {
      groups.push_back(Group{r.why, 0, r.id, r.id});
      into = &groups.back();
    } else if (others.jobs == 0) {
      others.first = others.last = r.id;
    }
    into->jobs++;
    into->first = std::min(into->first, r.id);
    into->last = std::max(into->last, r.id);
  }
  if (others.jobs > 0) groups.push_back(others);
  std::string line = "[journal] " + count(refused.size(), "job") + " not resumed, marked failed: ";
  for (std::size_t i = 0; i < groups.size(); i++) {
    const Group& g = groups[i];
    if (i > 0) line += "; ";
    line += escapeControls(g.why) + " (" +
            (g.jobs == 1
                 ? "job " + std::to_string(g.first)
                 : count(g.jobs, "job") + ", " + std::to_string(g.first) + " to " + std::to_string(g.last)) +
            ")";
  }
  return line;
}

void logPruned(std::size_t pruned) {
  if (pruned > 0)
    logLine("[journal] pruned " + count(pruned, "job") + " that finished more than " +
            std::to_string(Journal::kKeepFinished.count() / 24) + " days ago");
}

}  // namespace

JournalService::JournalService(std::unique_ptr<Journal> journal, Opening opening,
                               std::vector<JournalEntry> interrupted)
    : journal_(std::move(journal)),
      opening_(std::move(opening)),
      interrupted_(std::move(interrupted)),
      observer_(*journal_) {
  pruner_.emplace(kPruneEvery, PeriodicTask::First::AfterInterval, [this] {
    Result<std::size_t> pruned = journal_->prune(std::chrono::system_clock::now());
    if (pruned.ok()) {
      logPruned(pruned.value());
    } else {
      logLine("warning: " + pruned.error().message);
    }
  });
}

JournalService::~JournalService() = default;

Result<std::unique_ptr<JournalService>> JournalService::open(const Config& cfg) {
  Result<std::unique_ptr<Journal>> opened = Journal::open(cfg.StateDir);
  if (!opened.ok()) return opened.error();
  Journal& journal = *opened.value();
  // Before the recovery, which ends the running jobs interrupted.
  journal.keepBodiesFor(std::chrono::hours(24) * cfg.RetryDays);
  Opening opening;
  opening.now = std::chrono::system_clock::now();
  Result<std::size_t> pruned = journal.prune(opening.now);
  if (!pruned.ok()) return pruned.error();
  opening.pruned = pruned.value();
  Result<Recovery> recovered = journal.recover(opening.now);
  if (!recovered.ok()) return recovered.error();
  opening.recovered = std::move(recovered).value();

  // Only a row the service wrote may put a comment on an item: the agent runs
  // as the service's user and could have written any.
  std::vector<JournalEntry> reported;
  for (JournalEntry& e : opening.recovered.Interrupted) {
    std::string started = e.StartedAt ? " (started " + localTimeText(*e.StartedAt) + ")" : "";
    // Its agent may have pushed or commented half-way: running it again could do that twice.
    std::string line = "[journal] job " + std::to_string(e.ID) + " interrupted: " + describe(e) +
                       " was running when vorna-bot ended" + started + "; it is not run again";
    if (Status verified = verifyEntry(cfg, e); verified.ok()) {
      reported.push_back(std::move(e));  // only their number is told later
    } else {
      line += "; not reported on Gitea: " + verified.error().message;
    }
    opening.interruptedLines.push_back(std::move(line));
  }
  return std::unique_ptr<JournalService>(
      new JournalService(std::move(opened).value(), std::move(opening), std::move(reported)));
}

Status JournalService::resume(const Config& cfg, Intake& intake) {
  if (!opening_) return okStatus();
  const Opening opening = std::move(*opening_);
  opening_.reset();
  const Recovery& recovered = opening.recovered;
  // Every refusal is written in one transaction and told in one line: start-up
  // must not take longer, nor sync more often, with the rows it refuses.
  std::vector<Refusal> refused;
  for (const CopiedJob& c : recovered.Copies)
    refused.push_back(Refusal{c.Entry.ID, "a replay of job " + std::to_string(c.Original)});
  std::size_t resumed = 0;
  for (const JournalEntry& e : recovered.Waiting) {
    Result<Job> job = rebuildJob(cfg, e);
    if (!job.ok()) {
      refused.push_back(Refusal{e.ID, job.error().message});
    } else if (intake.resume(std::move(job).value(), e, resumed)) {
      resumed++;
    } else {
      refused.push_back(Refusal{e.ID, "queue full"});  // nothing else queues before the listener opens
    }
  }
  std::vector<Abandoned> abandoned;
  for (const Refusal& r : refused) abandoned.push_back(Abandoned{r.id, "not resumed: " + r.why});
  if (Status s = journal_->abandon(abandoned, opening.now); !s.ok()) return s;
  logLine("job journal " + journal_->path() + ": " + count(resumed, "job") + " resumed, " +
          std::to_string(recovered.Interrupted.size()) + " interrupted" +
          (refused.empty() ? "" : ", " + std::to_string(refused.size()) + " not resumed"));
  for (const std::string& line : opening.interruptedLines) logLine(line);
  if (!refused.empty()) logLine(refusalSummary(refused));
  logPruned(opening.pruned);
  return okStatus();
}
