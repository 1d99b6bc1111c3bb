#include "operator_view.h"

#include <chrono>
#include <utility>

#include "journal_record.h"
#include "log.h"

OperatorView::OperatorView(std::string version)
    : version_(std::move(version)), metrics_(version_), board_(&metrics_) {
  metrics_.setQueueCapacity(JobQueue::kCapacity);
}

ServerLimits OperatorView::counting(ServerLimits limits) {
  limits.connectionOpened = [this] { metrics_.httpConnectionOpened(); };
  limits.connectionClosed = [this] { metrics_.httpConnectionClosed(); };
  return limits;
}

AdminSources OperatorView::sources(JobQueue& queue, Workers& workers, Journal* journal) {
  AdminSources s;
  s.metrics = [this, &queue] {
    // The queue changes on both sides of it; read it when asked.
    metrics_.setJobsWaiting(queue.waiting());
    if (budget_) metrics_.setBudget(budget_->spentUsd(), budget_->budgetUsd());
    return metrics_.serialize();
  };
  s.health = [&workers, journal] {
    std::string why = workerHealth(workers);
    if (why.empty() && journal)
      if (Result<std::size_t> asked = journal->waiting(); !asked.ok()) why = asked.error().message;
    return why;
  };
  s.snapshot = [this, &queue, journal] {
    StatusSnapshot snap;
    snap.Now = std::chrono::system_clock::now();
    snap.Version = version_;
    queue.visitWaiting([&](const Job& job, WallTime queued) {
      JobView view = jobView(job);
      view.Queued = queued;
      snap.Waiting.push_back(std::move(view));
    });
    snap.Running = board_.running();
    if (budget_) snap.Budget = BudgetView{budget_->spentUsd(), budget_->budgetUsd()};
    snap.Finished = board_.finished();
    if (journal) {
      // What finished before a restart too; the board's own list when the journal does not answer.
      if (Result<JournalListing> listed = journal->list(); listed.ok()) {
        snap.Finished.clear();
        for (const JournalEntry& e : listed->Finished) snap.Finished.push_back(journalView(e));
      }
    }
    return snap;
  };
  return s;
}

std::string workerHealth(Workers& workers) {
  return workers.alive() ? "" : "the worker loop has stopped";
}

BackgroundServer::BackgroundServer(std::shared_ptr<Server> server)
    : server_(std::move(server)), thread_([this] {
        Error failed = serveHttp(*server_);
        if (!stopping_) logLine("operator's listener stopped: " + failed.message);
      }) {}

BackgroundServer::~BackgroundServer() {
  stopping_ = true;
  stopHttp(*server_);
  thread_.join();
}

Result<std::unique_ptr<BackgroundServer>> startAdmin(const std::string& addr, OperatorView* view,
                                                     JobQueue& queue, Workers& workers, Journal* journal) {
  if (!view) return std::unique_ptr<BackgroundServer>();
  Routes routes;
  registerAdmin(routes, view->sources(queue, workers, journal));
  // The same limits as the webhook port; its connections are not counted, so
  // that a scrape does not count itself.
  Result<std::shared_ptr<Server>> server = listenHttp(addr, std::move(routes));
  logLine("operator's listener on " + addr + " (" + kMetricsPath + ", " + kHealthPath + ", " + kStatusPath +
          ")");
  if (!server.ok()) return server.error();
  return std::make_unique<BackgroundServer>(std::move(server).value());
}
