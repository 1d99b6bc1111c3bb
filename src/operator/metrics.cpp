/*
 * Counts what the service does in a Prometheus registry and writes the registry out as text. The
 * metric families are created together in one struct that owns the registry; the counting methods
 * find or add a labelled series there and move it. The constructor and the expect methods add
 * series ahead of time, so that these stand at 0 until something is counted. The last feedback
 * problem is kept beside the registry under its own mutex, as text for the status page. On a
 * scrape the registry is collected, fresh process figures are appended and the whole is
 * serialized.
 */
#include "operator/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <sstream>
#include <vector>

#include "jobs/agent_report.h"
#include "operator/process_stats.h"

namespace {

// The event types the trigger rules read; each gets a label of its own.
constexpr std::array<std::string_view, 7> kKnownEvents = {
    "issues",
    "issue_comment",
    "pull_request",
    "pull_request_review",
    "pull_request_approved",
    "pull_request_rejected",
    "pull_request_comment",
};

// A job runs from seconds (a refused clone) to its time limit (20 minutes by
// default, an hour at most in practice).
const prometheus::Histogram::BucketBoundaries kJobBuckets = {1,   5,   10,   30,   60,  120,
                                                             300, 600, 1200, 1800, 3600};

// A job waits from no time at all (a free worker) to hours (a queue full of
// jobs of the full time limit).
const prometheus::Histogram::BucketBoundaries kWaitBuckets = {0.1, 0.5, 1,   5,    10,   30,
                                                              60,  300, 600, 1800, 3600, 7200};

}  // namespace

// The match is exact and case-sensitive: "issues" gives "issues", while "Issues" gives "other".
// The view returned points into the constant table or a literal, never into the argument, so it
// stays valid after the request is gone.
std::string_view eventLabel(std::string_view eventType) {
  for (std::string_view known : kKnownEvents)
    if (eventType == known) return known;
  return "other";
}

namespace {

// A family from its name and help: a labelled one gets a series per label
// value as they come; a gauge without labels is its family's one series.
prometheus::Family<prometheus::Counter>& counters(prometheus::Registry& r, const char* name,
                                                  const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}

prometheus::Family<prometheus::Gauge>& gauges(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r);
}

// Adding the empty label set creates the series at once, so a gauge made here is exposed at 0
// before its first Set. Use gauges() where a value must be absent until it is known.
prometheus::Gauge& gauge(prometheus::Registry& r, const char* name, const char* help) {
  return gauges(r, name, help).Add({});
}

}  // namespace

// Keeps references into the registry, so that counting needs no lookup of a family by name. The
// Gauge and Histogram references point straight at a series; the Family ones need an Add with
// labels first.
struct Metrics::Families {
  // Must stay the first member: members are initialized in the order they are declared, and each
  // family below dereferences the registry in its initializer.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>& deliveries = counters(
      *registry, "vorna_deliveries_total", "Webhook deliveries answered, by event type and outcome.");
  prometheus::Family<prometheus::Counter>& jobsFinished =
      counters(*registry, "vorna_jobs_finished_total", "Jobs that ended, by outcome.");
  prometheus::Family<prometheus::Counter>& jobLimits =
      counters(*registry, "vorna_job_limit_total", "Jobs a bound ended or held back, by the bound.");
  prometheus::Gauge& jobsWaiting = gauge(*registry, "vorna_jobs_waiting", "Jobs queued and not started.");
  prometheus::Gauge& jobsRunning = gauge(*registry, "vorna_jobs_running", "Jobs being carried out.");
  prometheus::Gauge& queueCapacity =
      gauge(*registry, "vorna_jobs_queue_capacity", "Jobs that may wait before deliveries are refused.");
  // The bounds are inclusive upper limits in seconds, and the library adds a last bucket up to
  // infinity, so a job of 4000 s is still counted, above the 3600 bound.
  prometheus::Histogram& jobDuration = prometheus::BuildHistogram()
                                           .Name("vorna_job_duration_seconds")
                                           .Help("How long finished jobs ran.")
                                           .Register(*registry)
                                           .Add({}, kJobBuckets);
  prometheus::Histogram& queueWait = prometheus::BuildHistogram()
                                         .Name("vorna_job_queue_wait_seconds")
                                         .Help("How long jobs waited in the queue before a worker took them.")
                                         .Register(*registry)
                                         .Add({}, kWaitBuckets);
  prometheus::Family<prometheus::Counter>& commands =
      counters(*registry, "vorna_commands_total", "Commands to vorna on Gitea, by command and outcome.");
  prometheus::Family<prometheus::Counter>& feedbackCalls =
      counters(*registry, "vorna_feedback_calls_total",
               "Calls to Gitea's API that report on a job, by kind and outcome.");
  prometheus::Gauge& httpConnections =
      gauge(*registry, "vorna_http_connections", "HTTP connections being served.");
  prometheus::Family<prometheus::Counter>& agentCost = counters(
      *registry, "vorna_agent_cost_usd_total", "What the agent reported its runs cost, in US dollars.");
  prometheus::Family<prometheus::Counter>& egressConnections =
      counters(*registry, "vorna_egress_connections_total",
               "Connections of jobs through the egress proxy, by decision (allowed, denied).");
  prometheus::Family<prometheus::Counter>& agentTurns =
      counters(*registry, "vorna_agent_turns_total", "The turns the agent reported for its runs.");
  prometheus::Family<prometheus::Counter>& agentTokens = counters(
      *registry, "vorna_agent_tokens_total", "The model's tokens the agent reported for its runs, by kind.");
  // Kept as a family rather than a single gauge, like the budget and the two shared-journal gauges
  // below: until a value is set there is no series, and a reader sees nothing instead of a
  // misleading 0.
  prometheus::Family<prometheus::Gauge>& budgetSpent =
      gauges(*registry, "vorna_agent_budget_spent_usd",
             "The agent's reported costs of the jobs that ended since 00:00 UTC, in US dollars.");
  prometheus::Family<prometheus::Gauge>& budget = gauges(
      *registry, "vorna_agent_budget_usd", "The daily budget of the agent's costs (VORNA_DAILY_BUDGET_USD).");
  // With a shared journal only: the whole deployment's queue.
  prometheus::Family<prometheus::Gauge>& sharedWaiting = gauges(
      *registry, "vorna_shared_jobs_waiting", "Jobs waiting in the shared journal, on every instance.");
  prometheus::Family<prometheus::Gauge>& sharedRunning =
      gauges(*registry, "vorna_shared_jobs_running", "Jobs running on every instance of the shared journal.");
  prometheus::Family<prometheus::Gauge>& buildInfo =
      gauges(*registry, "vorna_build_info", "Always 1; the version in its label.");
  std::atomic<bool> feedbackExpected{false};
  mutable std::mutex feedbackMu;
  std::string feedbackProblem;  // of the last call that was not ok; cleared by an ok one
};

Metrics::Metrics(std::string_view version) : f_(std::make_unique<Families>()) {
  f_->buildInfo.Add({{"version", std::string(version)}}).Set(1);
  // Present from the start, so that a rate over them is defined before the first job.
  for (const char* outcome : {"done", "failed", "interrupted", "stopped"})
    f_->jobsFinished.Add({{"outcome", outcome}});
  // Each bound starts at 0 like the outcomes above, so that the first job it ends shows as a rise
  // and not as a new series starting at 1.
  for (const char* limit : kJobLimits) f_->jobLimits.Add({{"limit", limit}});
}

void Metrics::jobLimit(std::string_view limit) {
  f_->jobLimits.Add({{"limit", std::string(limit)}}).Increment();
}

// Defined here, where Families is complete: the header only declares the struct, and the
// unique_ptr could not delete it there.
Metrics::~Metrics() = default;

void Metrics::delivery(std::string_view eventType, std::string_view outcome) {
  // The type goes through eventLabel because it comes from outside, and each new label value would
  // be a further series held in memory. The outcome is used as it is, so callers must draw it from
  // a fixed set.
  f_->deliveries.Add({{"event", std::string(eventLabel(eventType))}, {"outcome", std::string(outcome)}})
      .Increment();
}

void Metrics::jobFinished(std::string_view outcome, std::chrono::nanoseconds duration) {
  f_->jobsFinished.Add({{"outcome", std::string(outcome)}}).Increment();
  // Converted to fractional seconds, the unit of the bucket bounds: 1500 ms is observed as 1.5 and
  // falls in the bucket up to 5.
  f_->jobDuration.Observe(std::chrono::duration<double>(duration).count());
}

// Add returns the existing series when the labels match one and leaves its value alone, so this
// can be called repeatedly. agentReport relies on that and calls it for each report.
void Metrics::expectAgentReports() {
  f_->agentCost.Add({});
  f_->agentTurns.Add({});
  for (const char* kind : {"input", "output", "cache_read", "cache_write"})
    f_->agentTokens.Add({{"kind", kind}});
}

void Metrics::expectEgress() {
  for (const char* decision : {"allowed", "denied"}) f_->egressConnections.Add({{"decision", decision}});
}

void Metrics::egress(int allowed, int denied) {
  expectEgress();
  if (allowed > 0) f_->egressConnections.Add({{"decision", "allowed"}}).Increment(allowed);
  if (denied > 0) f_->egressConnections.Add({{"decision", "denied"}}).Increment(denied);
}

void Metrics::agentReport(const AgentReport& report) {
  expectAgentReports();
  // Counters only go up: a negative figure from the agent would be a lie.
  if (report.costUsd > 0) f_->agentCost.Add({}).Increment(report.costUsd);
  if (report.turns > 0) f_->agentTurns.Add({}).Increment(static_cast<double>(report.turns));
  const std::pair<const char*, std::int64_t> tokens[] = {{"input", report.inputTokens},
                                                         {"output", report.outputTokens},
                                                         {"cache_read", report.cacheReadTokens},
                                                         {"cache_write", report.cacheWriteTokens}};
  // Each kind is tested on its own: with input 1200, output 300 and both cache figures 0, the
  // first two series rise and the other two stay as they were.
  for (const auto& [kind, n] : tokens)
    if (n > 0) f_->agentTokens.Add({{"kind", kind}}).Increment(static_cast<double>(n));
}

// These are gauges because the day's sum falls back to 0 at 00:00 UTC, which a counter must not
// do. The first call makes the two series appear.
void Metrics::setBudget(double spentUsd, double budgetUsd) {
  f_->budgetSpent.Add({}).Set(spentUsd);
  f_->budget.Add({}).Set(budgetUsd);
}

void Metrics::setSharedJobs(std::size_t waiting, std::size_t running) {
  f_->sharedWaiting.Add({}).Set(static_cast<double>(waiting));
  f_->sharedRunning.Add({}).Set(static_cast<double>(running));
}

void Metrics::jobStarted(std::chrono::nanoseconds waited) {
  // The wait is the difference of two wall-clock readings and turns negative when the clock is set
  // back between them. A job queued at 12:00:05 and started at 12:00:03 is observed as 0, not as
  // -2.
  f_->queueWait.Observe(std::max(0.0, std::chrono::duration<double>(waited).count()));
}

void Metrics::setJobsWaiting(std::size_t count) {
  f_->jobsWaiting.Set(static_cast<double>(count));
}

void Metrics::setJobsRunning(std::size_t count) {
  f_->jobsRunning.Set(static_cast<double>(count));
}

void Metrics::setQueueCapacity(std::size_t count) {
  f_->queueCapacity.Set(static_cast<double>(count));
}

void Metrics::feedbackCall(std::string_view kind, std::string_view outcome) {
  // Counted before the outcome is judged, so a skipped call is in the metric although it leaves
  // the problem text alone.
  f_->feedbackCalls.Add({{"kind", std::string(kind)}, {"outcome", std::string(outcome)}}).Increment();
  std::string problem;
  if (outcome == "failed")
    problem = "the last call (" + std::string(kind) + ") got no answer from Gitea";
  else if (outcome == "refused")
    problem = "Gitea refused the last call (" + std::string(kind) + ")";
  else if (outcome == "dropped")
    problem = "a call (" + std::string(kind) + ") was dropped: its queue was full";
  else if (outcome != "ok")
    return;  // a skipped call says nothing about Gitea
  // An ok call arrives here with an empty text and so clears the problem. Of two calls at once,
  // the later one to get the lock decides what the status page shows.
  std::lock_guard lock(f_->feedbackMu);
  f_->feedbackProblem = std::move(problem);
}

bool Metrics::feedbackExpected() const {
  return f_->feedbackExpected.load();
}

std::string Metrics::feedbackProblem() const {
  std::lock_guard lock(f_->feedbackMu);
  return f_->feedbackProblem;
}

double Metrics::httpConnections() const {
  return f_->httpConnections.Value();
}

void Metrics::command(std::string_view command, std::string_view outcome) {
  f_->commands.Add({{"command", std::string(command)}, {"outcome", std::string(outcome)}}).Increment();
}

// With 11 kinds and 5 outcomes this makes 55 series. Calls that were counted earlier keep their
// values.
void Metrics::expectFeedbackCalls() {
  f_->feedbackExpected = true;
  for (const char* kind : kFeedbackCallKinds)
    for (const char* outcome : kFeedbackCallOutcomes)
      f_->feedbackCalls.Add({{"kind", kind}, {"outcome", outcome}});
}

void Metrics::httpConnectionOpened() {
  f_->httpConnections.Increment();
}

void Metrics::httpConnectionClosed() {
  f_->httpConnections.Decrement();
}

namespace {

prometheus::MetricFamily processFamily(const char* name, const char* help, prometheus::MetricType type,
                                       double value) {
  // One metric without labels. The type decides which field is filled, because the serializer
  // reads the counter's value for a counter and the gauge's for a gauge.
  prometheus::MetricFamily family{name, help, type, {prometheus::ClientMetric{}}};
  if (type == prometheus::MetricType::Counter)
    family.metric[0].counter.value = value;
  else
    family.metric[0].gauge.value = value;
  return family;
}

// The standard process metrics, as Prometheus' own clients name them; none
// when /proc cannot be read.
std::vector<prometheus::MetricFamily> processFamilies() {
  Result<ProcessStats> read = readProcessStats();
  if (!read.ok()) return {};
  const ProcessStats& s = read.value();
  using prometheus::MetricType;
  return {
      processFamily("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                    MetricType::Counter, s.cpuSeconds),
      processFamily("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                    s.residentBytes),
      processFamily("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                    s.virtualBytes),
      processFamily("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, s.openFds),
      processFamily("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                    s.maxFds),
      processFamily("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                    MetricType::Gauge, s.startTimeSeconds),
  };
}

}  // namespace

std::string Metrics::serialize() const {
  // Collect returns a snapshot by value, so the process families can be appended without touching
  // the registry. When they cannot be read, the registry's own metrics are still written.
  std::vector<prometheus::MetricFamily> families = f_->registry->Collect();
  for (prometheus::MetricFamily& f : processFamilies()) families.push_back(std::move(f));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}
