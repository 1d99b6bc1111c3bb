// The operator's status page: the jobs waiting, running and finished, as one
// self-refreshing HTML document without scripts or external assets. Every text
// from a delivery is escaped and only http(s) addresses become links. Also the
// in-memory list of the last finished jobs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "gitea/events.h"
#include "jobs/agent_report.h"
#include "jobs/job.h"
#include "journal/journal.h"

// One job as the page shows it. The texts come from the delivery.
struct JobView {
  std::string Repo;  // owner/name
  std::int64_t Number = 0;
  std::string HTMLURL;  // the issue or pull request on Gitea
  std::string Title;
  std::string Branch;     // empty when there is none
  std::string Reason;     // "mention", "assigned", ...
  std::string Summoner;   // the login that summoned the bot
  WallTime Queued{};      // the epoch when unknown
  WallTime Started{};     // the epoch until it runs
  WallTime Finished{};    // the epoch until it ends
  std::string Outcome;    // "done", "failed", "interrupted", "stopped"; empty until it ends
  std::string Failure;    // why it failed; the page shows the first line
  std::string StoppedBy;  // stopped: who sent the stop command
  // What the agent reported: a running job's turns so far and last tool use,
  // a finished one's turns and cost. None without VORNA_AGENT_REPORT.
  std::optional<AgentReport> Report;
  std::string Instance;          // with a shared journal: the instance it runs or ran on; "" unknown
  std::string RepoConfigBlob;    // the blob id of the repository's file it ran with; empty: none
  std::int64_t ResumedFrom = 0;  // the job whose session it continued; 0: none
};

// The day's agent costs against VORNA_DAILY_BUDGET_USD.
struct BudgetView {
  double SpentUsd = 0;
  double BudgetUsd = 0;
};

// The job's item, title, branch hint, reason and summoner (times and outcome unset).
JobView jobView(const Job& job);

// One part of the service whose health the page's header shows.
struct HealthItem {
  std::string Name;     // "workers", "journal", "feedback", "listener"
  bool Off = false;     // not configured
  std::string Problem;  // what is wrong; empty when it is healthy
  std::string Detail;   // shown beside a healthy one, such as "3 connections"
};

struct StatusSnapshot {
  WallTime Now{};
  std::string Version;
  std::vector<JobView> Waiting;  // in the order they will run
  std::vector<JobView> Running;
  std::vector<JobView> Finished;       // newest first
  std::vector<HealthItem> Health;      // in the header, in this order
  std::size_t Workers = 0;             // jobs that may run at once; 0: not shown
  std::size_t QueueCapacity = 0;       // jobs that may wait; 0: not shown
  std::optional<BudgetView> Budget{};  // with a daily budget only
  // How jobs run: "bwrap" in the sandbox, "" without one; unset: not shown.
  std::optional<std::string> Sandbox{};
};

// The whole page: "<!DOCTYPE html>...". Its header comes first on every
// screen: the health of each part, the workers in use of how many, the
// queue's fill against its capacity, and how many of the listed finished
// jobs failed or were interrupted. A waiting job whose item
// has a job running is marked as waiting behind it.
std::string renderStatusPage(const StatusSnapshot& snapshot);

// & < > " ' as character references.
std::string escapeHtml(std::string_view text);

// True for an absolute http:// or https:// address without white space or
// control characters: the only addresses the page links to.
bool isWebLink(std::string_view url);

// The last finished jobs, newest first, for a service without a journal.
class RecentJobs {
 public:
  static constexpr std::size_t kCapacity = 50;

  explicit RecentJobs(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Keeps the job, dropping the oldest beyond the capacity. Safe from any thread.
  void add(JobView job);

  // Newest first.
  std::vector<JobView> newestFirst() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<JobView> jobs_;  // newest at the front
};

// The job as the status page shows it.
JobView journalView(const JournalEntry& entry);
