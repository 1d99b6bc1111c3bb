/*
 * Serves the operator's side of the service over HTTP: metrics, health, readiness and a status
 * page, and keeps the board of jobs behind them. The board is told of each job's start, progress
 * and end, passes the counts on to the metrics and moves the job from its running list to its
 * finished one. The routes call source functions that read the queue, workers, journal, budget and
 * board at the moment of the request. Listening binds the address first and then hands the server
 * to a thread of its own, which is stopped and joined when its holder is destroyed.
 */
#include "operator/operator_listener.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "journal/journal_record.h"

// The routes.
namespace {

bool readOnly(const HttpRequest& req) {
  return req.method == "GET" || req.method == "HEAD";
}

HttpResponse notAllowed() {
  HttpResponse r = plainText(405, "method not allowed");
  r.headers.emplace_back("Allow", "GET, HEAD");
  return r;
}

// Every answer here describes this moment; nothing may cache it.
HttpResponse withNoStore(HttpResponse r) {
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// The reason on one line, whatever the callback returned.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

HttpResponse metricsAnswer(const OperatorSources& s) {
  HttpResponse r;
  r.headers = {{"Content-Type", kMetricsContentType}};
  r.body = s.metrics();
  return r;
}

// An empty reason means healthy, here and in the ready answer; any text becomes the body of a 503.
// A probe can go by the status code alone.
HttpResponse healthAnswer(const OperatorSources& s) {
  std::string why = s.health();
  if (why.empty()) return plainText(200, "ok");
  return plainText(503, oneLine(std::move(why)));
}

HttpResponse readyAnswer(const OperatorSources& s) {
  std::string why = s.ready();
  if (why.empty()) return plainText(200, "ready");
  return plainText(503, oneLine(std::move(why)));
}

HttpResponse statusAnswer(const OperatorSources& s) {
  HttpResponse r;
  // No script, style only inline, no images, frames or forms: even a text
  // that escaped its escaping could do nothing.
  r.headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"},
               {"Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
                "frame-ancestors 'none'"},
               {"Referrer-Policy", "no-referrer"}};
  r.body = renderStatusPage(s.snapshot());
  return r;
}

// What every route of one listener reads.
struct Shared {
  OperatorSources sources;
  std::vector<std::string> hosts;
};

// Wraps one answer function as a route handler. Each handler holds a share of the same constant
// state, so the sources live as long as a route that uses them. The host is checked first, then
// the method, and the source is called only when both pass.
void add(Routes& routes, const char* path, std::shared_ptr<const Shared> listener,
         HttpResponse (*answer)(const OperatorSources&)) {
  addRoute(routes, path, [listener = std::move(listener), answer](HttpRequest& req) {
    // Before anything else: nothing of this listener for a page of another name.
    if (!operatorHostAllowed(req.header("Host"), listener->hosts))
      return withNoStore(plainText(421, "misdirected request"));
    if (!readOnly(req)) return notAllowed();
    return withNoStore(answer(listener->sources));
  });
}

bool isIPv4(std::string_view text) {
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

bool isIPv6(std::string_view text) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

// Nothing, or ':' and one to five digits.
bool portOrNothing(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Accepts a Host header that is a literal address, "localhost" or one of the configured names,
// each with an optional port. A literal address needs no entry in the list, because a browser
// sends one when the address itself was asked for, not a name that resolves to it.
bool operatorHostAllowed(std::string_view host, const std::vector<std::string>& hosts) {
  if (host.empty()) return false;
  if (host[0] == '[') {
    // For "[::1]:9090" the bracket closes at index 4: the address is the 3 characters from index
    // 1, "::1", and the rest is ":9090".
    const std::size_t close = host.find(']');
    return close != std::string_view::npos && isIPv6(host.substr(1, close - 1)) &&
           portOrNothing(host.substr(close + 1));
  }
  // Without brackets the first colon starts the port: "localhost:9090" splits into "localhost" and
  // ":9090". A bare "::1" leaves "::1" as the rest, which is no port, and is refused.
  const std::size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (!portOrNothing(colon == std::string_view::npos ? std::string_view() : host.substr(colon))) return false;
  if (isIPv4(name) || equalFoldAscii(name, "localhost")) return true;
  return std::any_of(hosts.begin(), hosts.end(),
                     [&](const std::string& h) { return equalFoldAscii(name, h); });
}

// A source left empty gets no route, since calling an empty function would throw. The state is
// built once and shared by the routes that are added.
void registerOperatorRoutes(Routes& routes, OperatorSources sources, std::vector<std::string> hosts) {
  auto shared = std::make_shared<const Shared>(Shared{std::move(sources), std::move(hosts)});
  if (shared->sources.metrics) add(routes, kMetricsPath, shared, metricsAnswer);
  if (shared->sources.health) add(routes, kHealthPath, shared, healthAnswer);
  if (shared->sources.ready) add(routes, kReadyPath, shared, readyAnswer);
  if (shared->sources.snapshot) add(routes, kStatusPath, shared, statusAnswer);
}

// The board of jobs.

StatusBoard::StatusBoard(Metrics* metrics) : metrics_(metrics) {}

void StatusBoard::jobStarted(const Job& job) {
  JobView view = jobView(job);
  view.Started = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  // A job whose queue time was not set has no wait to observe; measured from the clock's epoch, it
  // would count as decades.
  if (metrics_ && job.Queued != WallTime{}) metrics_->jobStarted(view.Started - job.Queued);
  running_.push_back(Running{jobItem(job), std::move(view)});
  // Set under the lock, so that two jobs starting together cannot leave the gauge at the smaller
  // count.
  if (metrics_) metrics_->setJobsRunning(running_.size());
}

void StatusBoard::jobProgress(const Job& job, const AgentReport& report) {
  const std::string item = jobItem(job);
  std::lock_guard lock(mu_);
  auto it = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.item == item; });
  if (it != running_.end()) it->view.Report = report;
}

void StatusBoard::jobHeld(const Job&, std::string_view limit) {
  if (metrics_) metrics_->jobLimit(limit);
}

void StatusBoard::jobFinished(const Job& job, const JobOutcome& outcome) {
  if (metrics_ && !outcome.limit.empty()) metrics_->jobLimit(outcome.limit);
  const std::string item = jobItem(job);
  JobView view;
  {
    std::lock_guard lock(mu_);
    auto it =
        std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.item == item; });
    if (it != running_.end()) {
      view = std::move(it->view);
      running_.erase(it);
    } else {
      // The end of a job that is not on the running list: its view is built from the job itself,
      // so it is still listed and counted.
      view = jobView(job);
    }
    if (metrics_) metrics_->setJobsRunning(running_.size());
  }
  view.Finished = std::chrono::system_clock::now();
  // The wall clock may have been set meanwhile; the elapsed time is steady.
  view.Started =
      view.Finished - std::chrono::duration_cast<std::chrono::system_clock::duration>(outcome.elapsed);
  view.Outcome = endName(outcome.end);
  view.Failure = outcome.failure;
  view.StoppedBy = outcome.stoppedBy;
  view.Report = outcome.report;
  if (metrics_) metrics_->jobFinished(view.Outcome, outcome.elapsed);
  if (metrics_ && outcome.report) metrics_->agentReport(*outcome.report);
  if (metrics_ && outcome.egress) metrics_->egress(outcome.egress->allowed, outcome.egress->deniedTotal());
  finished_.add(std::move(view));
}

std::vector<JobView> StatusBoard::running() const {
  std::lock_guard lock(mu_);
  std::vector<JobView> out;
  out.reserve(running_.size());
  for (const Running& r : running_) out.push_back(r.view);
  return out;
}

std::vector<JobView> StatusBoard::finished() const {
  return finished_.newestFirst();
}

// The whole, and its listener.

OperatorListener::OperatorListener(std::string version, std::vector<std::string> hosts)
    : version_(std::move(version)), hosts_(std::move(hosts)), metrics_(version_), board_(&metrics_) {
  metrics_.setQueueCapacity(JobQueue::kCapacity);
}

// The callbacks hold `this`, so the listener must outlive the server that is given these limits.
// Callbacks already set in `limits` are replaced.
ServerLimits OperatorListener::counting(ServerLimits limits) {
  limits.connectionOpened = [this] { metrics_.httpConnectionOpened(); };
  limits.connectionClosed = [this] { metrics_.httpConnectionClosed(); };
  return limits;
}

// Nothing is read here; the functions returned read at each request. They keep references to the
// queue and the workers and the bare journal pointer, which must therefore outlive the routes, as
// must this listener.
OperatorSources OperatorListener::sources(JobQueue& queue, Workers& workers, StoredJournal* journal) {
  OperatorSources s;
  s.metrics = [this, &queue, journal] {
    // The queue changes on both sides of it; read it when asked.
    metrics_.setJobsWaiting(queue.waiting());
    if (journal && journal->shared())
      if (Result<JournalListing> listed = journal->list(); listed.ok())
        metrics_.setSharedJobs(listed->Waiting.size(), listed->Running.size());
    if (budget_) metrics_.setBudget(budget_->spentUsd(), budget_->budgetUsd());
    return metrics_.serialize();
  };
  // Asks the journal for its waiting count and uses the error's text as the reason when that
  // fails. The workers come first: when they have stopped, the journal is not asked.
  s.health = [&workers, journal] {
    std::string why = workerHealth(workers);
    if (why.empty() && journal)
      if (Result<std::size_t> asked = journal->waiting(); !asked.ok()) why = asked.error().message;
    return why;
  };
  s.ready = [&workers, &queue, journal] { return readiness(workers, queue, journal); };
  s.snapshot = [this, &queue, &workers, journal] {
    StatusSnapshot snap;
    snap.Now = std::chrono::system_clock::now();
    snap.Version = version_;
    snap.Workers = workers.size();
    snap.QueueCapacity = JobQueue::kCapacity;
    // The second value of an item is true for a part that is not in use: no journal was given, or
    // feedback is not expected.
    snap.Health.push_back({"workers", false, workerHealth(workers), ""});
    HealthItem journalHealth{"journal", journal == nullptr, "", ""};
    if (journal)
      if (Status usable = journal->usable(); !usable.ok()) journalHealth.Problem = usable.error().message;
    snap.Health.push_back(journalHealth);
    snap.Health.push_back({"feedback", !metrics_.feedbackExpected(), metrics_.feedbackProblem(), ""});
    const auto connections = static_cast<long long>(metrics_.httpConnections());
    snap.Health.push_back(
        {"listener", false, "",
         std::to_string(connections) + (connections == 1 ? " connection" : " connections")});
    queue.visitWaiting([&](const Job& job, WallTime queued) {
      JobView view = jobView(job);
      view.Queued = queued;
      snap.Waiting.push_back(std::move(view));
    });
    snap.Running = board_.running();
    if (budget_) snap.Budget = BudgetView{budget_->spentUsd(), budget_->budgetUsd()};
    snap.Sandbox = sandbox_;
    snap.Finished = board_.finished();
    if (journal) {
      // What finished before a restart too; the board's own list when the journal does not answer.
      if (Result<JournalListing> listed = journal->list(); listed.ok()) {
        snap.Finished.clear();
        for (const JournalEntry& e : listed->Finished) snap.Finished.push_back(journalView(e));
        if (journal->shared()) {
          // The deployment's queue, each job with its instance, rather than this one's.
          snap.Waiting.clear();
          for (const JournalEntry& e : listed->Waiting) snap.Waiting.push_back(journalView(e));
          // The board's running jobs are set aside before the list is rebuilt from the journal;
          // they are still needed for their reports, matched by repository and number.
          const std::vector<JobView> here = std::move(snap.Running);
          snap.Running.clear();
          for (const JournalEntry& e : listed->Running) {
            JobView view = journalView(e);
            // One that runs here: what its agent reported so far, as the board has it.
            for (const JobView& h : here)
              if (h.Repo == view.Repo && h.Number == view.Number) view.Report = h.Report;
            snap.Running.push_back(std::move(view));
          }
        }
      }
    }
    return snap;
  };
  return s;
}

// Checks more than the workers' health: a full queue also makes the service unready. The reasons
// are tried in order and the first one found is returned. With kCapacity - 1 jobs waiting the
// queue still passes, with kCapacity it does not.
std::string readiness(Workers& workers, JobQueue& queue, StoredJournal* journal) {
  if (std::string why = workerHealth(workers); !why.empty()) return why;
  if (const std::size_t waiting = queue.waiting(); waiting >= JobQueue::kCapacity)
    return "queue full: " + std::to_string(waiting) + " jobs waiting";
  if (journal)
    if (Status usable = journal->usable(); !usable.ok()) return usable.error().message;
  return "";
}

std::string workerHealth(Workers& workers) {
  return workers.alive() ? "" : "the worker loop has stopped";
}

// The thread starts in the initializer and stays in serveHttp until that returns. The error is
// logged unless stopping_ is set, so an end asked for by the destructor leaves no line.
BackgroundServer::BackgroundServer(std::shared_ptr<Server> server)
    : server_(std::move(server)), thread_([this] {
        Error failed = serveHttp(*server_);
        if (!stopping_) logLine("operator's listener stopped: " + failed.message);
      }) {}

// The order matters: the flag goes first so that the thread finds it set when serveHttp returns,
// then the server is told to stop, and the join comes last because the thread uses server_ and
// stopping_ until it ends.
BackgroundServer::~BackgroundServer() {
  stopping_ = true;
  stopHttp(*server_);
  thread_.join();
}

// The body runs before the members are destroyed, while the metrics and the board that the routes'
// functions read still exist.
OperatorListener::~OperatorListener() {
  stop();
}

Status OperatorListener::listen(const std::string& addr, JobQueue& queue, Workers& workers,
                                StoredJournal* journal) {
  Routes routes;
  registerOperatorRoutes(routes, sources(queue, workers, journal), hosts_);
  // The same limits as the webhook port; its connections are not counted, so
  // that a scrape does not count itself.
  Result<std::shared_ptr<Server>> server = listenHttp(addr, std::move(routes));
  logLine("operator's listener on " + addr + " (" + kMetricsPath + ", " + kHealthPath + ", " + kReadyPath +
          ", " + kStatusPath + ")");
  if (!server.ok()) return server.error();
  serving_ = std::make_unique<BackgroundServer>(std::move(server).value());
  return okStatus();
}
