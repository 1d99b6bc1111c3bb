// The operator's listener as main wires it: what its sources read from the
// queue, the workers and the board, the webhook port's connections counted,
// and the listener started in the background with its start-up line.
#include "operator_view.h"

#include <gtest/gtest.h>

#include "exposition.h"
#include "support.h"

namespace {

using namespace testing_support;

Job job(const std::string& repo, std::int64_t number) {
  Job j;
  j.EventType = "issues";
  j.Event.Repository.FullName = repo;
  j.Trigger.Number = number;
  j.Trigger.Reason = "mention";
  return j;
}

Config config(const TempDir& root) {
  Config cfg;
  cfg.WorkspaceRoot = root.path;
  cfg.JobTimeout = std::chrono::minutes(1);
  return cfg;
}

TEST(OperatorView, SourcesReadTheQueueWorkersAndBoard) {
  TempDir root;
  LogCapture log;
  JobQueue queue;
  Workers workers(config(root), queue);
  OperatorView view("9.9.9");
  AdminSources s = view.sources(queue, workers);
  EXPECT_EQ(s.health(), "");

  // Stopped workers take nothing: what is queued now stays waiting.
  workers.stop();
  EXPECT_EQ(s.health(), "the worker loop has stopped");
  ASSERT_TRUE(queue.Enqueue(job("acme/api", 7)));
  ASSERT_TRUE(queue.Enqueue(job("acme/web", 3)));
  const Job running = job("acme/docs", 1);
  view.board().jobStarted(running);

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
  snap = s.snapshot();
  EXPECT_TRUE(snap.Running.empty());
  ASSERT_EQ(snap.Finished.size(), 1u);
  EXPECT_EQ(snap.Finished[0].Outcome, "done");
}

TEST(OperatorView, WithAJournalTheFinishedJobsComeFromItAndHealthAsksIt) {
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
  const WallTime t0 = std::chrono::system_clock::now() - std::chrono::hours(2);
  auto a = journal.accept(earlier, bodyDigest(earlier.Body), t0);
  ASSERT_TRUE(a.ok() && a->Outcome == AcceptOutcome::Accepted);
  ASSERT_TRUE(journal.markRunning(a->ID, t0).ok());
  ASSERT_TRUE(
      journal.markFailed(a->ID, t0 + std::chrono::minutes(1), std::chrono::minutes(1), "clone: exit 128")
          .ok());

  JobQueue queue;
  Workers workers(config(root), queue);
  OperatorView view("9.9.9");
  AdminSources s = view.sources(queue, workers, &journal);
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

TEST(OperatorView, ReadyUnlessTheQueueIsFullOrTheWorkersOrTheJournalFail) {
  TempDir root, state;
  LogCapture log;
  JobQueue queue, theWorkers;  // the workers take from another queue: this one stays as filled
  Workers workers(config(root), theWorkers);
  auto opened = Journal::open(state.path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  OperatorView view("dev");
  AdminSources s = view.sources(queue, workers, opened.value().get());
  EXPECT_EQ(s.ready(), "");
  for (std::int64_t n = 0; queue.waiting() < JobQueue::kCapacity - 1; n++)
    ASSERT_TRUE(queue.Enqueue(job("acme/api", n / static_cast<std::int64_t>(JobQueue::kItemCapacity))));
  EXPECT_EQ(s.ready(), "") << "one slot left";
  ASSERT_TRUE(queue.Enqueue(job("acme/web", 1)));
  EXPECT_EQ(s.ready(), "queue full: 128 jobs waiting");
  EXPECT_EQ(s.health(), "") << "full is not dead";
  (void)queue.take();
  EXPECT_EQ(s.ready(), "");
  workers.stop();
  EXPECT_EQ(s.ready(), "the worker loop has stopped");
}

TEST(OperatorView, CountsTheConnectionsOfTheLimitsItGave) {
  OperatorView view("dev");
  ServerLimits limits = view.counting({});
  limits.connectionOpened();
  limits.connectionOpened();
  limits.connectionClosed();
  Exposition e = parseExposition(view.metrics().serialize());
  EXPECT_EQ(e.samples["vorna_http_connections"], 1);
}

TEST(OperatorView, StartAdminServesInTheBackgroundAndNamesItsAddress) {
  TempDir root;
  LogCapture log;
  JobQueue queue;
  Workers workers(config(root), queue);
  OperatorView view("dev");
  {
    auto none = startAdmin("127.0.0.1:0", nullptr, queue, workers);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), nullptr);
    EXPECT_TRUE(log.take().empty());
  }
  auto admin = startAdmin("127.0.0.1:0", &view, queue, workers);
  ASSERT_TRUE(admin.ok()) << admin.error().message;
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "operator's listener on 127.0.0.1:0 (/metrics, /healthz, /readyz, /)\n"});
  const int port = admin.value()->port();
  auto r = httpExchange(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok\n");

  // The port is taken now: the error is the listening failure, after the line.
  const std::string busy = "127.0.0.1:" + std::to_string(port);
  auto second = startAdmin(busy, &view, queue, workers);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message.find("address already in use"), std::string::npos)
      << second.error().message;
  EXPECT_EQ(log.take(), std::vector<std::string>{"operator's listener on " + busy +
                                                 " (/metrics, /healthz, /readyz, /)\n"});

  // Gone with its owner: nothing answers there any more.
  admin.value().reset();
  EXPECT_FALSE(httpExchange(port, "GET /healthz HTTP/1.0\r\n\r\n").has_value());
}

TEST(OperatorView, AListenerThatStopsServingIsLoggedAndTheRestGoesOn) {
  LogCapture log;
  Result<std::shared_ptr<Server>> server = listenHttp("127.0.0.1:0", Routes{});
  ASSERT_TRUE(server.ok()) << server.error().message;
  BackgroundServer background(server.value());
  // Not through the owner: as if the listener had failed.
  stopHttp(*server.value());
  EXPECT_TRUE(log.waitFor("operator's listener stopped: http: Server closed"))
      << ::testing::PrintToString(log.messages());
}

}  // namespace
