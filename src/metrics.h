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

class Metrics {
 public:
  // `version` becomes vorna_build_info{version="..."} 1.
  explicit Metrics(std::string_view version);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One delivery answered. The event type is the header's value (unknown ones
  // count as "other"); the outcome is ours: "queued", "skipped", "refused_401", ...
  void delivery(std::string_view eventType, std::string_view outcome);

  // One job ended: "done", "failed" or "interrupted", after running this long.
  void jobFinished(std::string_view outcome, std::chrono::nanoseconds duration);

  // The agent's counters from now on, at 0 until a report comes (with
  // VORNA_AGENT_REPORT; without it they are not shown).
  void expectAgentReports();
  // What the agent reported of one run: its cost, turns and tokens are added up.
  void agentReport(const AgentReport& report);
  // The day's agent costs so far, and the daily budget they are held to.
  void setBudget(double spentUsd, double budgetUsd);

  void setJobsWaiting(std::size_t count);
  void setJobsRunning(std::size_t count);
  // How many may wait before deliveries are refused with 503.
  void setQueueCapacity(std::size_t count);

  // One call to Gitea's API for feedback: kind such as "reaction" or "comment",
  // outcome such as "ok" or "failed".
  void feedbackCall(std::string_view kind, std::string_view outcome);

  // One HTTP connection more or less being served.
  void httpConnectionOpened();
  void httpConnectionClosed();

  // The text exposition format (version 0.0.4) of everything above.
  std::string serialize() const;

 private:
  struct Families;
  std::unique_ptr<Families> f_;
};

// The content type of serialize()'s text.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The event label a delivery is counted under: the type itself when the
// service knows it, else "other" (the header is outside input).
std::string_view eventLabel(std::string_view eventType);
