// The operator's listener wired to the service: the metrics and the board of
// jobs that the endpoint, the server and the workers report to, what
// /metrics, /healthz and / read from them, and the listener served on a
// thread of its own. Main makes these only when VORNA_ADMIN_LISTEN is set.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "admin.h"
#include "daily_budget.h"
#include "error.h"
#include "http_server.h"
#include "job_queue.h"
#include "journal.h"
#include "metrics.h"
#include "status_board.h"
#include "workers.h"

class OperatorView {
 public:
  explicit OperatorView(std::string version);
  OperatorView(const OperatorView&) = delete;
  OperatorView& operator=(const OperatorView&) = delete;

  Metrics& metrics() { return metrics_; }
  // The observer to give the workers.
  StatusBoard& board() { return board_; }

  // The day's agent costs and their budget, for /metrics and the status page;
  // set before sources(). The budget must outlive every listener.
  void setBudget(DailyBudget* budget) { budget_ = budget; }

  // The limits, with the connections they are applied to counted in vorna_http_connections.
  ServerLimits counting(ServerLimits limits);

  // What the three paths show, read at each request: the queue, the workers
  // and the journal must outlive every listener these are served on. With a
  // journal, /healthz also asks it, and the finished jobs come from it, so
  // that they survive a restart.
  AdminSources sources(JobQueue& queue, Workers& workers, Journal* journal = nullptr);

 private:
  std::string version_;
  Metrics metrics_;
  StatusBoard board_;
  DailyBudget* budget_ = nullptr;
};

// The reason /healthz gives for the workers, "" while their loop is alive.
std::string workerHealth(Workers& workers);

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

// Without a view, nothing (null). Else binds addr with the operator's routes,
// logs the start-up line that names it, and serves it in the background; the
// error is the listening failure, for main to end the process on.
Result<std::unique_ptr<BackgroundServer>> startAdmin(const std::string& addr, OperatorView* view,
                                                     JobQueue& queue, Workers& workers,
                                                     Journal* journal = nullptr);
