#include "metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <sstream>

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

}  // namespace

std::string_view eventLabel(std::string_view eventType) {
  for (std::string_view known : kKnownEvents)
    if (eventType == known) return known;
  return "other";
}

struct Metrics::Families {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>& deliveries =
      prometheus::BuildCounter()
          .Name("vorna_deliveries_total")
          .Help("Webhook deliveries answered, by event type and outcome.")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& jobsFinished = prometheus::BuildCounter()
                                                              .Name("vorna_jobs_finished_total")
                                                              .Help("Jobs that ended, by outcome.")
                                                              .Register(*registry);
  prometheus::Gauge& jobsWaiting = prometheus::BuildGauge()
                                       .Name("vorna_jobs_waiting")
                                       .Help("Jobs queued and not started.")
                                       .Register(*registry)
                                       .Add({});
  prometheus::Gauge& jobsRunning = prometheus::BuildGauge()
                                       .Name("vorna_jobs_running")
                                       .Help("Jobs being carried out.")
                                       .Register(*registry)
                                       .Add({});
  prometheus::Gauge& queueCapacity = prometheus::BuildGauge()
                                         .Name("vorna_jobs_queue_capacity")
                                         .Help("Jobs that may wait before deliveries are refused.")
                                         .Register(*registry)
                                         .Add({});
  prometheus::Histogram& jobDuration = prometheus::BuildHistogram()
                                           .Name("vorna_job_duration_seconds")
                                           .Help("How long finished jobs ran.")
                                           .Register(*registry)
                                           .Add({}, kJobBuckets);
  prometheus::Family<prometheus::Counter>& feedbackCalls =
      prometheus::BuildCounter()
          .Name("vorna_feedback_calls_total")
          .Help("Calls to Gitea's API that report on a job, by kind and outcome.")
          .Register(*registry);
  prometheus::Gauge& httpConnections = prometheus::BuildGauge()
                                           .Name("vorna_http_connections")
                                           .Help("HTTP connections being served.")
                                           .Register(*registry)
                                           .Add({});
  prometheus::Family<prometheus::Gauge>& buildInfo = prometheus::BuildGauge()
                                                         .Name("vorna_build_info")
                                                         .Help("Always 1; the version in its label.")
                                                         .Register(*registry);
};

Metrics::Metrics(std::string_view version) : f_(std::make_unique<Families>()) {
  f_->buildInfo.Add({{"version", std::string(version)}}).Set(1);
  // Present from the start, so that a rate over them is defined before the first job.
  for (const char* outcome : {"done", "failed", "interrupted"}) f_->jobsFinished.Add({{"outcome", outcome}});
}

Metrics::~Metrics() = default;

void Metrics::delivery(std::string_view eventType, std::string_view outcome) {
  f_->deliveries.Add({{"event", std::string(eventLabel(eventType))}, {"outcome", std::string(outcome)}})
      .Increment();
}

void Metrics::jobFinished(std::string_view outcome, std::chrono::nanoseconds duration) {
  f_->jobsFinished.Add({{"outcome", std::string(outcome)}}).Increment();
  f_->jobDuration.Observe(std::chrono::duration<double>(duration).count());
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
  f_->feedbackCalls.Add({{"kind", std::string(kind)}, {"outcome", std::string(outcome)}}).Increment();
}

void Metrics::httpConnectionOpened() {
  f_->httpConnections.Increment();
}

void Metrics::httpConnectionClosed() {
  f_->httpConnections.Decrement();
}

std::string Metrics::serialize() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, f_->registry->Collect());
  return out.str();
}
