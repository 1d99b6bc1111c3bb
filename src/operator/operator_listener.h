// The operator's listener (VORNA_ADMIN_LISTEN), one object that owns its
// parts: the metrics that the endpoint, the server and the workers report
// to, the board of jobs (the workers' observer), the routes /metrics,
// /healthz (liveness), /readyz (whether a summons would be taken now) and
// the status page at /, and the listener served on a thread of its own. The
// service makes one only when the setting is there.
//
// Each path answers GET and HEAD alike (the server leaves out a HEAD
// answer's body) and 405 with "Allow: GET, HEAD" to anything else; each
// answers only a request whose Host names the listener as an operator
// reaches it (operatorHostAllowed), and 421 to any other: a web page that
// rebinds its own name to the operator's loopback (an SSH tunnel puts the
// listener there) would otherwise read the answers as its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "http/http_server.h"
#include "jobs/job_queue.h"
#include "jobs/workers.h"
#include "journal/journal.h"
#include "operator/daily_budget.h"
#include "operator/metrics.h"
#include "operator/status_page.h"

inline constexpr const char* kMetricsPath = "/metrics";
inline constexpr const char* kHealthPath = "/healthz";
inline constexpr const char* kReadyPath = "/readyz";
inline constexpr const char* kStatusPath = "/";

// What the paths show, read at each request, so that the routes know neither
// the workers nor the metrics library.
struct OperatorSources {
  std::function<std::string()> metrics;      // the exposition text (Metrics::serialize)
  std::function<std::string()> health;       // "" while healthy, else why not
  std::function<StatusSnapshot()> snapshot;  // what the status page shows
  std::function<std::string()> ready;        // "" while a summons would be taken, else why not
};

// Registers the paths whose source is set; `hosts` are the further names
// (lower case) they answer to.
void registerOperatorRoutes(Routes& routes, OperatorSources sources, std::vector<std::string> hosts = {});

// Whether a Host value names the operator's listener: an IP literal (IPv4, or
// IPv6 in brackets), "localhost", or one of `hosts` (lower case), each with
// or without a port; names compared ignoring ASCII case. A missing Host ("")
// does not.
bool operatorHostAllowed(std::string_view host, const std::vector<std::string>& hosts);

// What the listener knows of the jobs as they run: a job observer that keeps
// the running jobs and the last finished ones for the status page, and counts
// them in the metrics.
class StatusBoard : public JobObserver {
 public:
  // Counts into metrics unless it is null; metrics must outlive the board.
  explicit StatusBoard(Metrics* metrics);

  void jobStarted(const Job& job) override;
  void jobProgress(const Job& job, const AgentReport& report) override;
  void jobFinished(const Job& job, const JobOutcome& outcome) override;
  void jobHeld(const Job& job, std::string_view limit) override;

  // The running jobs, longest running first, with their start times.
  std::vector<JobView> running() const;
  // The last RecentJobs::kCapacity finished jobs, newest first.
  std::vector<JobView> finished() const;

 private:
  struct Running {
    std::string item;  // jobItem: one running job per item
    JobView view;
  };
  Metrics* metrics_;
  mutable std::mutex mu_;
  std::vector<Running> running_;  // in the order they started
  RecentJobs finished_;
};

// The reason /healthz gives for the workers, "" while their loop is alive.
std::string workerHealth(Workers& workers);

// The reason /readyz gives, "" while a summons would be taken: the workers'
// loop has stopped, the queue is full, or the journal (when there is one)
// cannot take a summons.
std::string readiness(Workers& workers, JobQueue& queue, StoredJournal* journal);

// A bound listener served on a thread of its own until the object goes. A
// listener that fails while serving is logged ("operator's listener stopped:
// REASON") and leaves the service running: only main ends the process, and a
// scrape that fails already tells the operator.
class BackgroundServer {
 public:
  explicit BackgroundServer(std::shared_ptr<Server> server);
  ~BackgroundServer();  // stops serving and waits for the thread
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  int port() const { return boundPort(*server_); }

 private:
  std::shared_ptr<Server> server_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: starts once the rest is set
};

class OperatorListener {
 public:
  // hosts: the names besides IP literals and localhost that its requests may
  // give as Host (VORNA_ADMIN_HOSTS).
  explicit OperatorListener(std::string version, std::vector<std::string> hosts = {});
  ~OperatorListener();  // stops serving first
  OperatorListener(const OperatorListener&) = delete;
  OperatorListener& operator=(const OperatorListener&) = delete;

  Metrics& metrics() { return metrics_; }
  // The observer to give the workers.
  StatusBoard& board() { return board_; }

  // The day's agent costs and their budget, for /metrics and the status page;
  // set before sources(). The budget must outlive every listener.
  void setBudget(DailyBudget* budget) { budget_ = budget; }
  // How jobs run, for the page's header: "bwrap", or "" without a sandbox.
  void setSandbox(std::string mode) { sandbox_ = std::move(mode); }

  // The limits, with the connections they are applied to counted in vorna_http_connections.
  ServerLimits counting(ServerLimits limits);

  // What the four paths show, read at each request: the queue, the workers
  // and the journal must outlive every listener these are served on. With a
  // journal, /healthz and /readyz also ask it, and the finished jobs come
  // from it, so that they survive a restart.
  OperatorSources sources(JobQueue& queue, Workers& workers, StoredJournal* journal = nullptr);

  // Binds addr with the routes, logs the start-up line that names it, and
  // serves it in the background until the object goes; the error is the
  // listening failure, for the service to end the process on. Once.
  Status listen(const std::string& addr, JobQueue& queue, Workers& workers, StoredJournal* journal = nullptr);

  // Ends serving (before what its sources read goes); listen's thread is
  // joined. Also done when the object goes.
  void stop() { serving_.reset(); }

  // The port bound by listen, 0 before.
  int port() const { return serving_ ? serving_->port() : 0; }

 private:
  std::string version_;
  std::vector<std::string> hosts_;
  Metrics metrics_;
  StatusBoard board_;
  DailyBudget* budget_ = nullptr;
  std::optional<std::string> sandbox_;
  std::unique_ptr<BackgroundServer> serving_;  // last: stops before what it reads from
};
