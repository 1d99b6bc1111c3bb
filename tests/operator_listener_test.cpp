// The operator's listener: its routes (methods, the Host check, health,
// readiness, the answers and their types, HEAD over the wire), the board the
// workers report to (running jobs, the finished ones with their outcomes and
// failures, and the job metrics it keeps in step), and the whole as the
// service wires it: what its sources read from the queue, the workers, the
// board and the journal, the webhook port's connections counted, and the
// listener served in the background with its start-up line.
#include "operator/operator_listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "exposition.h"
#include "operator/metrics.h"
#include "support.h"

namespace routes {

using namespace testing_support;

using namespace testing_support;

// Supplies canned data to the operator routes. The lambdas from sources() hold a pointer to this
// object and read its fields on each call, so a test can change healthReason or readyReason after
// registering the routes. The object must stay in place and outlive the routes.
struct Fake {
  std::string healthReason;
  std::string readyReason;
  int snapshots = 0;

  OperatorSources sources() {
    return OperatorSources{
        [] { return std::string("vorna_jobs_waiting 0\n"); },
        [this] { return healthReason; },
        [this] {
          // Counts how often a handler asked for the page's data, which lets tests prove that a
          // refused request stopped before reaching it.
          ++snapshots;
          JobView j;
          j.Repo = "acme/api";
          j.Number = 4;
          j.Title = "<b>bold</b>";
          // Filled by position, so this line must follow any change in the order of
          // StatusSnapshot's fields.
          return StatusSnapshot{{}, "0.1.0", {j}, {}, {}, {}, 0, 0};
        },
        [this] { return readyReason; },
    };
  }
};

// Runs the registered handler directly, with no socket or server between, so the result is what
// the handler built before anything is put on the wire. An unregistered path makes at() throw and
// fails the test.
HttpResponse call(Routes& routes, const std::string& method, const std::string& path) {
  HttpRequest req;
  req.method = method;
  req.target = req.path = path;
  req.peer = "127.0.0.1:1";
  // A literal address passes the Host check without being listed; without this header each call
  // would end in 421 before reaching what the test is about.
  req.headers = {{"Host", "127.0.0.1:8021"}};
  return routes.exact.at(path)(req);
}

// Compares names exactly, case included, and returns the first match. A missing header and an
// empty one both give "".
std::string headerOf(const HttpResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

TEST(OperatorRoutes, OtherMethodsAre405WithAllow) {
  Fake fake;
  Routes routes;
  registerOperatorRoutes(routes, fake.sources());
  for (const char* path : {kMetricsPath, kHealthPath, kReadyPath, kStatusPath}) {
    // Method names are case-sensitive in HTTP, so the lower-case "get" is refused just like POST.
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "get"}) {
      HttpResponse r = call(routes, method, path);
      EXPECT_EQ(r.status, 405) << method << " " << path;
      EXPECT_EQ(headerOf(r, "Allow"), "GET, HEAD") << method << " " << path;
    }
  }
  EXPECT_EQ(fake.snapshots, 0) << "a refused request takes no snapshot";
}

TEST(OperatorRoutes, HealthInBothStates) {
  Fake fake;
  Routes routes;
  registerOperatorRoutes(routes, fake.sources());
  HttpResponse ok = call(routes, "GET", kHealthPath);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok\n");

  // The reason becomes a one-line body: CR and LF each turn into a space, so "stopped\r\nafter"
  // comes out with two spaces, and one newline is added at the end.
  fake.healthReason = "worker loop stopped\r\nafter a crash";
  HttpResponse bad = call(routes, "GET", kHealthPath);
  EXPECT_EQ(bad.status, 503);
  EXPECT_EQ(bad.body, "worker loop stopped  after a crash\n");
  EXPECT_EQ(headerOf(bad, "Cache-Control"), "no-store");
}

TEST(OperatorRoutes, ReadyInBothStates) {
  std::string why;
  Routes routes;
  // Only readiness has a source here; the null ones must be accepted and simply get no route. The
  // lambda refers to the local string, so changing it below changes the next answer.
  registerOperatorRoutes(routes, OperatorSources{nullptr, nullptr, nullptr, [&] { return why; }});
  HttpResponse ok = call(routes, "GET", kReadyPath);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ready\n");
  why = "journal /state/journal.sqlite3: accept: database or disk is full\nagain";
  // Called directly, the handler returns the full body for HEAD too. Dropping it is left to the
  // server, which HeadIsGetWithoutBody checks over a real connection.
  HttpResponse bad = call(routes, "HEAD", kReadyPath);
  EXPECT_EQ(bad.status, 503);
  EXPECT_EQ(bad.body, "journal /state/journal.sqlite3: accept: database or disk is full again\n");
  EXPECT_EQ(headerOf(bad, "Cache-Control"), "no-store");
}

TEST(OperatorRoutes, AnswersAndTheirTypes) {
  Fake fake;
  Routes routes;
  registerOperatorRoutes(routes, fake.sources());
  HttpResponse m = call(routes, "GET", kMetricsPath);
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(headerOf(m, "Content-Type"), kMetricsContentType);
  EXPECT_EQ(m.body, "vorna_jobs_waiting 0\n");

  HttpResponse page = call(routes, "GET", kStatusPath);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(headerOf(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(headerOf(page, "Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  // The fake job's title contains markup, so finding it with its angle brackets escaped shows that
  // text from a job reaches the page as text and not as HTML.
  EXPECT_NE(page.body.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
}

// Literal IP addresses are allowed with or without a port, and so is localhost. Other names must
// be listed, and letter case does not matter.
TEST(OperatorRoutes, HostMustNameTheListenerAsTheOperatorReachesIt) {
  const std::vector<std::string> listed = {"ops.example.com", "vorna-bot"};
  // The refused rows mark the edges of the rule: a listed name must match whole, so neither its
  // parent domain nor a longer name starting with it passes. IPv4 needs four plain decimal parts,
  // which rules out "127.1" and "0x7f.0.0.1". IPv6 needs both brackets, and brackets may not hold
  // a name. A colon must be followed by a port of digits only, and six digits are too many.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8021", true},
      {"10.1.2.3:80", true},
      {"[::1]", true},
      {"[::1]:8021", true},
      {"[2001:db8::7]:9", true},
      {"localhost", true},
      {"localhost:8021", true},
      {"LocalHost:8021", true},
      {"ops.example.com", true},
      {"OPS.example.com:8021", true},
      {"vorna-bot:8021", true},
      {"", false},
      {"attacker.example", false},
      {"attacker.example:8021", false},
      {"localhost.attacker.example", false},
      {"localhost.", false},
      {"ops.example.com.attacker.example", false},
      {"example.com", false},
      {"127.0.0.1.nip.io", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[localhost]", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80x", false},
      {"127.0.0.1:123456", false},
      {"localhost:8021:1", false},
      {"127.0.0.1 ", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(operatorHostAllowed(host, listed), allowed) << host;
  // The same name passes in the table above, so the list alone is what admits it.
  EXPECT_FALSE(operatorHostAllowed("ops.example.com", {}));
}

// POST is included because it would otherwise get 405: seeing 421 instead shows that the Host
// check runs before the method check.
TEST(OperatorRoutes, EveryPathRefusesAForeignHostWith421BeforeLookingAtIt) {
  Fake fake;
  Routes routes;
  registerOperatorRoutes(routes, fake.sources(), {"ops.example.com"});
  for (const char* path : {kMetricsPath, kHealthPath, kReadyPath, kStatusPath}) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      HttpRequest req;
      req.method = method;
      req.target = req.path = path;
      req.headers = {{"Host", "attacker.example:8021"}};
      HttpResponse r = routes.exact.at(path)(req);
      EXPECT_EQ(r.status, 421) << method << " " << path;
      EXPECT_EQ(r.body, "misdirected request\n");
      EXPECT_EQ(headerOf(r, "Cache-Control"), "no-store");
      // Same request with the listed name. POST now gets as far as its 405, which is why the check
      // is only that the status is not 421.
      req.headers = {{"Host", "ops.example.com:8021"}};
      EXPECT_NE(routes.exact.at(path)(req).status, 421) << method << " " << path;
    }
  }
  // Of the listed name's requests only those for the status page need a snapshot, and its POST
  // ends at 405, which leaves two.
  EXPECT_EQ(fake.snapshots, 2) << "only the listed name's GET and HEAD took a snapshot";
}

TEST(OperatorRoutes, OnlyPathsWithASource) {
  Routes routes;
  // A source that is set but returns an empty string still earns its route; only a null source
  // leaves the path out.
  registerOperatorRoutes(routes, OperatorSources{nullptr, [] { return std::string(); }, nullptr, nullptr});
  EXPECT_EQ(routes.exact.size(), 1u);
  EXPECT_EQ(routes.exact.count(kHealthPath), 1u);
}

// Everything the server sends before it closes the connection.
std::string rawExchange(int port, const std::string& request) {
  Connection c(port);
  EXPECT_TRUE(c.ok());
  c.send(request);
  std::string got;
  char buf[4096];
  // Reads until the peer closes. Each wait is capped at 10 seconds, after which whatever has
  // arrived is returned, so requests should ask for "Connection: close" or the call sits out the
  // full wait.
  for (;;) {
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Over the wire, HEAD gets GET's status and length and no body.
TEST(OperatorRoutes, HeadIsGetWithoutBody) {
  Fake fake;
  // Makes the health path answer 503, so HEAD is compared with GET on a failure as well as on the
  // 200 answers.
  fake.healthReason = "journal does not answer";
  Metrics metrics("0.1.0");
  OperatorSources sources = fake.sources();
  // One scrape's text for both: the process_* samples change from one to the next.
  sources.metrics = [text = metrics.serialize()] { return text; };
  Routes routes;
  registerOperatorRoutes(routes, sources);
  // The handlers read the fake, which is declared earlier and therefore destroyed after the
  // server.
  ServedRoutes srv(std::move(routes));

  for (const char* path : {kMetricsPath, kHealthPath, kReadyPath, kStatusPath}) {
    SCOPED_TRACE(path);
    auto get = httpExchange(
        srv.port, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(get);
    ASSERT_FALSE(get->body.empty());
    // Read as raw bytes, so that any body sent after the headers would show up in the text.
    std::string head = rawExchange(
        srv.port, std::string("HEAD ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::size_t end = head.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << head;
    // The blank line ending the headers is four bytes long, so equality means that nothing follows
    // it.
    EXPECT_EQ(end + 4, head.size()) << "HEAD answered with a body";
    EXPECT_EQ(head.substr(0, head.find("\r\n")), get->statusLine);
    // The line breaks on both sides make the number match whole: a length of 12 would not be found
    // inside 120.
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(get->body.size()) + "\r\n"),
              std::string::npos)
        << head;
  }
  auto post = httpExchange(srv.port, postRequest(kMetricsPath, "x", {}));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->header("allow"), "GET, HEAD");
  auto unknown = httpExchange(srv.port, postRequest("/gitea-webhook", "{}", {}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404) << "the admin listener serves only its own paths";
}

}  // namespace routes

namespace board {

using namespace std::chrono_literals;

// Builds a job as an issue mention would produce it, with the title, link and sender that the
// board copies into its views.
Job job(const std::string& repo, std::int64_t number, const std::string& title) {
  Job j;
  j.EventType = "issues";
  j.Event.Repository.FullName = repo;
  // The issue is optional and starts empty, so it must be created before its fields are set.
  j.Event.Issue.emplace();
  j.Event.Issue->Title = title;
  j.Event.Issue->HTMLURL = "https://git.example.test/" + repo + "/issues/" + std::to_string(number);
  j.Event.Sender.Login = "alice";
  j.Trigger.Number = number;
  j.Trigger.Reason = "mention";
  return j;
}

// Returns -1 for a sample that is not exported, so an expected 0 proves that the series is present
// with the value zero. The name must include its labels exactly as written in the exposition.
double sample(const Metrics& m, const std::string& name) {
  auto e = testing_support::parseExposition(m.serialize());
  auto it = e.samples.find(name);
  return it == e.samples.end() ? -1 : it->second;
}

// The jobs finish in another order than they started: the second first, then the first. This tells
// the order of finishing, which the finished list follows, from the order of starting, which the
// running list keeps.
TEST(StatusBoard, RunningThenFinishedWithOutcomes) {
  Metrics metrics("test");
  StatusBoard board(&metrics);
  const Job a = job("acme/api", 1, "first"), b = job("acme/web", 2, "second"),
            c = job("acme/api", 3, "third");
  const WallTime before = std::chrono::system_clock::now();
  board.jobStarted(a);
  board.jobStarted(b);
  board.jobStarted(c);
  EXPECT_EQ(sample(metrics, "vorna_jobs_running"), 3);
  std::vector<JobView> running = board.running();
  ASSERT_EQ(running.size(), 3u);
  EXPECT_EQ(running[0].Title, "first");
  EXPECT_EQ(running[1].Title, "second");
  EXPECT_EQ(running[0].Summoner, "alice");
  EXPECT_GE(running[0].Started, before);
  EXPECT_TRUE(board.finished().empty());

  // The durations are made up, while the test itself takes almost no time. The exact 90s and 2s
  // expected below therefore show that the board goes by the outcome's duration and not by the
  // clock between the two calls.
  board.jobFinished(b, makeOutcome(JobEnd::Failed, "agent: exit status 1\nits output", 90s));
  board.jobFinished(a, makeOutcome(JobEnd::Done, "", 2s));
  EXPECT_EQ(sample(metrics, "vorna_jobs_running"), 1);
  running = board.running();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].Title, "third");

  std::vector<JobView> finished = board.finished();
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].Title, "first");  // newest first
  EXPECT_EQ(finished[0].Outcome, "done");
  EXPECT_EQ(finished[0].Failure, "");
  EXPECT_EQ(finished[0].Finished - finished[0].Started, 2s);
  EXPECT_EQ(finished[1].Outcome, "failed");
  EXPECT_EQ(finished[1].Failure, "agent: exit status 1\nits output");
  EXPECT_EQ(finished[1].Finished - finished[1].Started, 90s);
  EXPECT_EQ(finished[1].HTMLURL, "https://git.example.test/acme/web/issues/2");

  EXPECT_EQ(sample(metrics, R"(vorna_jobs_finished_total{outcome="done"})"), 1);
  EXPECT_EQ(sample(metrics, R"(vorna_jobs_finished_total{outcome="failed"})"), 1);
  // Histogram buckets are cumulative: the 2s job falls within the 60s bound and the 90s job does
  // not, so this bucket holds 1 while the count holds both.
  EXPECT_EQ(sample(metrics, R"(vorna_job_duration_seconds_bucket{le="60"})"), 1);
  EXPECT_EQ(sample(metrics, "vorna_job_duration_seconds_count"), 2);
}

TEST(StatusBoard, InterruptedJobsAreNotCountedAsFailed) {
  Metrics metrics("test");
  StatusBoard board(&metrics);
  const Job a = job("acme/api", 1, "stopped"), b = job("acme/api", 2, "made it");
  board.jobStarted(a);
  board.jobStarted(b);
  board.jobFinished(a, makeOutcome(JobEnd::Interrupted, "agent: signal: terminated", 5s));
  board.jobFinished(b, makeOutcome(JobEnd::Done, "", 6s));
  std::vector<JobView> finished = board.finished();
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].Outcome, "done");
  EXPECT_EQ(finished[1].Outcome, "interrupted");
  EXPECT_EQ(finished[1].Failure, "agent: signal: terminated");
  EXPECT_EQ(sample(metrics, R"(vorna_jobs_finished_total{outcome="interrupted"})"), 1);
  // Zero and not -1: the failed series is exported even though no job has failed.
  EXPECT_EQ(sample(metrics, R"(vorna_jobs_finished_total{outcome="failed"})"), 0);
  EXPECT_EQ(sample(metrics, "vorna_jobs_running"), 0);
}

TEST(StatusBoard, WithoutMetricsAndBeyondFiftyFinished) {
  // Metrics are optional, and with a null pointer the board must still keep its lists.
  StatusBoard board(nullptr);
  // Five more than the finished list holds, so the oldest entries have to make way while the
  // newest stays at the front.
  const auto count = static_cast<std::int64_t>(RecentJobs::kCapacity) + 5;
  for (std::int64_t i = 1; i <= count; ++i) {
    const Job j = job("acme/api", i, "job " + std::to_string(i));
    board.jobStarted(j);
    board.jobFinished(j, makeOutcome(JobEnd::Done, "", 1s));
  }
  std::vector<JobView> finished = board.finished();
  ASSERT_EQ(finished.size(), RecentJobs::kCapacity);
  EXPECT_EQ(finished.front().Number, count);
  EXPECT_TRUE(board.running().empty());
}

TEST(StatusBoard, TheAgentsProgressWhileRunningAndItsReportWhenFinished) {
  Metrics metrics("test");
  metrics.expectAgentReports();
  StatusBoard board(&metrics);
  const Job a = job("acme/api", 1, "reported"), b = job("acme/api", 2, "not yet");
  board.jobStarted(a);
  board.jobStarted(b);
  AgentReport soFar;
  soFar.turns = 2;
  soFar.lastTool = "Bash: make";
  // Progress goes to the first job only; the second must stay without a report, which shows that
  // it is matched to the right running job.
  board.jobProgress(a, soFar);
  std::vector<JobView> running = board.running();
  ASSERT_EQ(running.size(), 2u);
  ASSERT_TRUE(running[0].Report.has_value());
  EXPECT_EQ(running[0].Report->turns, 2);
  EXPECT_EQ(running[0].Report->lastTool, "Bash: make");
  EXPECT_FALSE(running[1].Report.has_value());

  // The final report replaces the one sent as progress. Turns were 2 on the way and 3 at the end,
  // and the metric reads 3, not 5: progress adds nothing to the totals, only the finished job
  // does.
  JobOutcome outcome = makeOutcome(JobEnd::Done, "", 3s);
  outcome.report = soFar;
  outcome.report->turns = 3;
  outcome.report->costUsd = 0.5;
  outcome.report->outputTokens = 40;
  board.jobFinished(a, outcome);
  std::vector<JobView> finished = board.finished();
  ASSERT_EQ(finished.size(), 1u);
  ASSERT_TRUE(finished[0].Report.has_value());
  EXPECT_EQ(finished[0].Report->turns, 3);
  EXPECT_EQ(sample(metrics, "vorna_agent_cost_usd_total"), 0.5);
  EXPECT_EQ(sample(metrics, "vorna_agent_turns_total"), 3);
  EXPECT_EQ(sample(metrics, R"(vorna_agent_tokens_total{kind="output"})"), 40);
  board.jobFinished(b, makeOutcome(JobEnd::Failed, "git: exit status 128", 1s));  // no report: nothing added
  EXPECT_EQ(sample(metrics, "vorna_agent_turns_total"), 3);
}

}  // namespace board

namespace whole {

using namespace testing_support;

// Leaves the issue unset, unlike the board tests' helper, since these tests look only at the
// repository and number.
Job job(const std::string& repo, std::int64_t number) {
  Job j;
  j.EventType = "issues";
  j.Event.Repository.FullName = repo;
  j.Trigger.Number = number;
  j.Trigger.Reason = "mention";
  return j;
}

// The workspace lies in the caller's temporary directory, so that must be declared before the
// workers and outlive them.
Config config(const TempDir& root) {
  Config cfg;
  cfg.WorkspaceRoot = root.path;
  cfg.JobTimeout = std::chrono::minutes(1);
  return cfg;
}

TEST(OperatorListener, SourcesReadTheQueueWorkersAndBoard) {
  TempDir root;
  // Declared ahead of the workers and the listener, so it is still there for anything they log
  // while being destroyed.
  LogCapture log;
  JobQueue queue;
  Workers workers(config(root), queue);
  OperatorListener view("9.9.9");
  OperatorSources s = view.sources(queue, workers);
  EXPECT_EQ(s.health(), "");

  // Stopped workers take nothing: what is queued now stays waiting.
  workers.stop();
  EXPECT_EQ(s.health(), "the worker loop has stopped");
  ASSERT_TRUE(queue.enqueue(job("acme/api", 7)));
  ASSERT_TRUE(queue.enqueue(job("acme/web", 3)));
  const Job running = job("acme/docs", 1);
  // Reported by hand, as the stopped workers will not start anything themselves.
  view.board().jobStarted(running);

  // Not const because the lookups below use operator[], which yields 0 for a missing sample. The
  // expected values are all non-zero, so an absent series still fails.
  Exposition e = parseExposition(s.metrics());
  EXPECT_EQ(e.samples["vorna_jobs_waiting"], 2);
  EXPECT_EQ(e.samples["vorna_jobs_running"], 1);
  EXPECT_EQ(e.samples["vorna_jobs_queue_capacity"], JobQueue::kCapacity);
  EXPECT_EQ(e.samples[R"(vorna_build_info{version="9.9.9"})"], 1);

  StatusSnapshot snap = s.snapshot();
  EXPECT_EQ(snap.Version, "9.9.9");
  ASSERT_EQ(snap.Waiting.size(), 2u);
  EXPECT_EQ(snap.Waiting[0].Repo, "acme/api");
  EXPECT_EQ(snap.Waiting[1].Repo, "acme/web");
  EXPECT_NE(snap.Waiting[0].Queued, WallTime{});
  EXPECT_LE(snap.Waiting[0].Queued, snap.Now);
  ASSERT_EQ(snap.Running.size(), 1u);
  EXPECT_EQ(snap.Running[0].Repo, "acme/docs");
  EXPECT_TRUE(snap.Finished.empty());
  view.board().jobFinished(running, makeOutcome(JobEnd::Done, "", std::chrono::seconds(3)));
  // A snapshot is a copy taken at one moment, so the finished job shows only in a new one.
  snap = s.snapshot();
  EXPECT_TRUE(snap.Running.empty());
  ASSERT_EQ(snap.Finished.size(), 1u);
  EXPECT_EQ(snap.Finished[0].Outcome, "done");
}

TEST(OperatorListener, WithAJournalTheFinishedJobsComeFromItAndHealthAsksIt) {
  TempDir root, state;
  LogCapture log;
  auto opened = Journal::open(state.path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  Journal& journal = *opened.value();
  // A job that failed before this process started.
  JournalJob earlier;
  earlier.EventType = "issues";
  earlier.Body = "an earlier summons";
  earlier.Repo = "acme/api";
  earlier.Number = 4;
  earlier.Title = "Flaky build";
  earlier.Reason = "mention";
  earlier.Summoner = "alice";
  // Two hours back and never reported to the listener's own board, so the entry found below can
  // only come from the journal.
  const WallTime t0 = std::chrono::system_clock::now() - std::chrono::hours(2);
  auto a = journal.accept(earlier, bodyDigest(earlier.Body), t0);
  ASSERT_TRUE(a.ok() && a->Outcome == AcceptOutcome::Accepted);
  // Accepted and started at the same moment, then failed a minute later with a duration of one
  // minute, which gives the difference between Finished and Started checked at the end.
  ASSERT_TRUE(journal.markRunning(a->ID, t0).ok());
  ASSERT_TRUE(
      journal.markFailed(a->ID, t0 + std::chrono::minutes(1), std::chrono::minutes(1), "clone: exit 128")
          .ok());

  JobQueue queue;
  Workers workers(config(root), queue);
  OperatorListener view("9.9.9");
  // Passing the journal changes where the finished jobs come from; without it they are read from
  // the board, as in the test before.
  OperatorSources s = view.sources(queue, workers, &journal);
  EXPECT_EQ(s.health(), "");
  StatusSnapshot snap = s.snapshot();
  ASSERT_EQ(snap.Finished.size(), 1u);
  const JobView& f = snap.Finished[0];
  EXPECT_EQ(f.Repo, "acme/api");
  EXPECT_EQ(f.Number, 4);
  EXPECT_EQ(f.Title, "Flaky build");
  EXPECT_EQ(f.Summoner, "alice");
  EXPECT_EQ(f.Outcome, "failed");
  EXPECT_EQ(f.Failure, "clone: exit 128");
  EXPECT_EQ(f.Finished - f.Started, std::chrono::minutes(1));
}

TEST(OperatorListener, ReadyUnlessTheQueueIsFullOrTheWorkersOrTheJournalFail) {
  TempDir root, state;
  LogCapture log;
  JobQueue queue, theWorkers;  // the workers take from another queue: this one stays as filled
  Workers workers(config(root), theWorkers);
  auto opened = Journal::open(state.path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  OperatorListener view("dev");
  OperatorSources s = view.sources(queue, workers, opened.value().get());
  EXPECT_EQ(s.ready(), "");
  // Fills all but one slot. A single item may hold only kItemCapacity waiting jobs, so the integer
  // division moves to the next number after that many: the first kItemCapacity values of n all
  // give number 0, the next ones 1.
  for (std::int64_t n = 0; queue.waiting() < JobQueue::kCapacity - 1; n++)
    ASSERT_TRUE(queue.enqueue(job("acme/api", n / static_cast<std::int64_t>(JobQueue::kItemCapacity))));
  EXPECT_EQ(s.ready(), "") << "one slot left";
  // Another repository, so it is not held back by the share of the item filled last, and it takes
  // the final slot: 127 and 1 make the 128 in the reason.
  ASSERT_TRUE(queue.enqueue(job("acme/web", 1)));
  EXPECT_EQ(s.ready(), "queue full: 128 jobs waiting");
  EXPECT_EQ(s.health(), "") << "full is not dead";
  (void)queue.take();
  // One job taken leaves 127 waiting; readiness is worked out on each call and comes back without
  // a restart.
  EXPECT_EQ(s.ready(), "");
  workers.stop();
  EXPECT_EQ(s.ready(), "the worker loop has stopped");
}

TEST(OperatorListener, CountsTheConnectionsOfTheLimitsItGave) {
  OperatorListener view("dev");
  // The returned limits carry the hooks that move the gauge: two opened and one closed leave 1.
  ServerLimits limits = view.counting({});
  limits.connectionOpened();
  limits.connectionOpened();
  limits.connectionClosed();
  Exposition e = parseExposition(view.metrics().serialize());
  EXPECT_EQ(e.samples["vorna_http_connections"], 1);
}

TEST(OperatorListener, ListenServesInTheBackgroundAndNamesItsAddress) {
  TempDir root;
  LogCapture log;
  JobQueue queue;
  Workers workers(config(root), queue);
  // Held by pointer so that the test can choose when the listener is destroyed.
  auto view = std::make_unique<OperatorListener>("dev");
  EXPECT_EQ(view->port(), 0) << "nothing bound yet";
  EXPECT_TRUE(log.take().empty());
  // Port 0 lets the system pick a free port, which keeps test runs from clashing. The log line
  // repeats the address as it was asked for, so the real port has to come from port().
  Status listening = view->listen("127.0.0.1:0", queue, workers);
  ASSERT_TRUE(listening.ok()) << listening.error().message;
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "operator's listener on 127.0.0.1:0 (/metrics, /healthz, /readyz, /)\n"});
  const int port = view->port();
  auto r = httpExchange(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok\n");

  // The port is taken now: the error is the listening failure, after the line.
  const std::string busy = "127.0.0.1:" + std::to_string(port);
  OperatorListener second("dev");
  Status refused = second.listen(busy, queue, workers);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("address already in use"), std::string::npos)
      << refused.error().message;
  // The line appears although binding failed, so it is written before the attempt and does not
  // prove that the listener is up. The earlier take() emptied the capture, which leaves only this
  // one.
  EXPECT_EQ(log.take(), std::vector<std::string>{"operator's listener on " + busy +
                                                 " (/metrics, /healthz, /readyz, /)\n"});

  // Stopped, and gone with its owner: nothing answers there any more.
  view->stop();
  EXPECT_FALSE(httpExchange(port, "GET /healthz HTTP/1.0\r\n\r\n").has_value());
  // Destroying a listener that has already been stopped must work too.
  view.reset();
}

TEST(OperatorListener, AListenerThatStopsServingIsLoggedAndTheRestGoesOn) {
  LogCapture log;
  Result<std::shared_ptr<Server>> server = listenHttp("127.0.0.1:0", Routes{});
  ASSERT_TRUE(server.ok()) << server.error().message;
  // Shares ownership of the server with the test, so the server object remains valid while it is
  // stopped from outside.
  BackgroundServer background(server.value());
  // Not through the owner: as if the listener had failed.
  stopHttp(*server.value());
  // The message is logged from the background, at no fixed moment after the stop, so the test
  // waits for it instead of looking once.
  EXPECT_TRUE(log.waitFor("operator's listener stopped: http: Server closed"))
      << ::testing::PrintToString(log.messages());
}

}  // namespace whole
