// The service's Prometheus metrics: what is counted, under which names and
// labels, and their text exposition. Only this unit knows the client library.
// Every call is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct AgentReport;

// The bounds vorna_job_limit_total counts, each there from the start: the
// time limit, a workspace past VORNA_JOB_DISK, and the disk's reserve (a job
// ended, or held back from starting).
inline constexpr const char* kJobLimits[] = {"time", "job_disk", "disk_reserve"};

class Metrics {
 public:
  // `version` becomes vorna_build_info{version="..."} 1.
  explicit Metrics(std::string_view version);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One delivery answered. The event type is the header's value (unknown ones
  // count as "other"); the outcome is ours: "queued", "skipped_not_summoned",
  // "refused_401", "refused_503_queue_full", ... (README, Metrics).
  void delivery(std::string_view eventType, std::string_view outcome);

  // A worker took a job that had waited this long in the queue.
  void jobStarted(std::chrono::nanoseconds waited);

  // One command answered: "stop" or "retry" (a cancel counts as stop);
  // outcome "stopped", "queued", "nothing" or "refused".
  void command(std::string_view command, std::string_view outcome);
  // One job ended: "done", "failed", "interrupted" or "stopped", after running this long.
  void jobFinished(std::string_view outcome, std::chrono::nanoseconds duration);

  // A bound of kJobLimits ended a job or held it back.
  void jobLimit(std::string_view limit);

  // The agent's counters from now on, at 0 until a report comes (with
  // VORNA_AGENT_REPORT; without it they are not shown).
  void expectAgentReports();
  // What the agent reported of one run: its cost, turns and tokens are added up.
  void agentReport(const AgentReport& report);
  // The egress proxy's counters from now on, at 0 (with VORNA_EGRESS=allowlist).
  void expectEgress();
  // One job's connections through the egress proxy: allowed and denied.
  void egress(int allowed, int denied);
  // The day's agent costs so far, and the daily budget they are held to.
  void setBudget(double spentUsd, double budgetUsd);

  void setJobsWaiting(std::size_t count);
  void setJobsRunning(std::size_t count);
  // How many may wait before deliveries are refused with 503.
  void setQueueCapacity(std::size_t count);
  // The jobs waiting and running in a shared journal, the deployment's; the
  // two gauges exist only once set.
  void setSharedJobs(std::size_t waiting, std::size_t running);

  // One call to Gitea's API for feedback: kind such as "reaction" or "comment",
  // outcome such as "ok" or "failed".
  void feedbackCall(std::string_view kind, std::string_view outcome);

  // Feedback on Gitea is on: every kind x outcome series of its calls is
  // there from now on, at 0, so that an alert on failed calls is defined
  // before the first failure.
  void expectFeedbackCalls();

  // Whether expectFeedbackCalls was called: feedback on Gitea is on.
  bool feedbackExpected() const;
  // For the status page: "" while the feedback's calls get 2xx answers (or
  // none was made yet), else what went wrong with the last call that did not.
  std::string feedbackProblem() const;

  // One HTTP connection more or less being served.
  void httpConnectionOpened();
  void httpConnectionClosed();
  // How many are being served now.
  double httpConnections() const;

  // The text exposition format (version 0.0.4) of everything above, and the
  // standard process_* metrics of this process read at the call.
  std::string serialize() const;

 private:
  struct Families;
  std::unique_ptr<Families> f_;
};

// The content type of serialize()'s text.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What vorna_deliveries_total counts a skip or a 503 as, each cause its own:
// not a summons, a summons by a sender who may not summon, a replay of a
// delivery accepted before, a summons once the daily budget is spent; the
// queue full, the journal not written, the memory for bodies in flight used up.
inline constexpr const char* kSkippedNotSummoned = "skipped_not_summoned";
inline constexpr const char* kSkippedSender = "skipped_sender_refused";
inline constexpr const char* kSkippedReplay = "skipped_replay";
inline constexpr const char* kSkippedBudgetSpent = "skipped_budget_spent";
inline constexpr const char* kSkippedLabelQueued = "skipped_label_queued";
// A command to vorna (vorna_commands_total says which and what came of it).
inline constexpr const char* kCommand = "command";
inline constexpr const char* kRefusedQueueFull = "refused_503_queue_full";
inline constexpr const char* kRefusedJournal = "refused_503_journal_unavailable";
inline constexpr const char* kRefusedBusy = "refused_503_server_busy";

// The kinds and outcomes of the feedback calls (vorna_feedback_calls_total).
inline constexpr const char* kFeedbackCallKinds[] = {
    "reaction",       "failure_comment",  "busy_comment",  "interrupted_comment",
    "budget_comment", "tracking_comment", "tracking_edit", "token_check",
    "label_removal",  "failure_label",    "commit_status"};
inline constexpr const char* kFeedbackCallOutcomes[] = {"ok", "refused", "failed", "dropped", "skipped"};

// The event label a delivery is counted under: the type itself when the
// service knows it, else "other" (the header is outside input).
std::string_view eventLabel(std::string_view eventType);
