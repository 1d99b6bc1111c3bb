// The operator's listener through the real binary: its start-up line, the
// metrics after known deliveries and jobs, the health check, the methods and
// paths of each port, readiness for systemd once both listeners are bound, and
// the status page in a real browser after real jobs, some of whose texts are
// markup.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <regex>

#include "browser.h"
#include "child_process.h"
#include "delivery.h"
#include "exposition.h"
#include "fake_agent.h"
#include "fake_gitea.h"
#include "git_server.h"
#include "notify_socket.h"
#include "operator/metrics.h"
#include "repo_fixture.h"
#include "support.h"
#include "webhook/endpoint.h"

using namespace testing_support;

namespace {

const std::string kSecret = "e2e-secret";

// A payload for each text the page shows: either would change the title or
// add an element if it ever ran or parsed as markup.
const std::string kTitleScript = "<script>document.title='pwned'</script> Retry once";
const std::string kBranchBreakout =
    R"p("><img src=x onerror="document.title='pwned';document.body.appendChild(document.createElement('marquee'))">)p";

// A delivery from tests/fixtures/gitea, cloned from sshURL ("": none), with
// further exact replacements.
std::string fixtureDelivery(const std::string& name, const std::string& sshURL,
                            const std::vector<std::pair<std::string, std::string>>& replace = {}) {
  std::string body = readFile(std::string(VORNA_FIXTURES_DIR) + "/gitea/" + name);
  body = std::regex_replace(body, std::regex(R"("ssh_url": "[^"]*")"),
                            "\"ssh_url\": " + e2e::jsonString(sshURL));
  for (const auto& [from, to] : replace) {
    const std::size_t at = body.find(from);
    if (at != std::string::npos) body.replace(at, from.size(), to);
  }
  return body;
}

std::string hostilePullRequest(const std::string& sshURL) {
  return fixtureDelivery(
      "pull_request-opened.json", sshURL,
      {{R"("title": "Retry token refresh once on 401")", "\"title\": " + e2e::jsonString(kTitleScript)},
       {R"("ref": "fix/token-refresh-retry")", "\"ref\": " + e2e::jsonString(kBranchBreakout)}});
}

std::string get(const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

class OperatorTest : public e2e::RepoFixture {
 protected:
  std::map<std::string, std::string> env(const std::string& mode) {
    port = freePort();
    adminPort = freePort();
    std::map<std::string, std::string> e = serviceEnv(mode, kSecret, port, ws.path);
    e["VORNA_ADMIN_LISTEN"] = "127.0.0.1:" + std::to_string(adminPort);
    return e;
  }

  void start(const std::string& mode, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e = env(mode);
    for (auto& [k, v] : extra) e[k] = v;
    bot = std::make_unique<BotProcess>(e);
    ASSERT_TRUE(bot->waitForLog("operator's listener on")) << bot->log();
  }

  int deliver(const std::string& event, const std::string& body) {
    return e2e::deliverSigned(port, kSecret, event, body);
  }

  bool waitLog(const std::string& needle) { return bot->waitForLog(needle, std::chrono::seconds(60)); }

  std::optional<HttpReply> admin(const std::string& method, const std::string& path) {
    return httpExchange(adminPort, get(method, path));
  }

  Exposition scrape() {
    auto r = admin("GET", "/metrics");
    EXPECT_TRUE(r && r->status == 200);
    return parseExposition(r ? r->body : "");
  }

  int port = 0, adminPort = 0;
  std::unique_ptr<BotProcess> bot;
};

}  // namespace

TEST_F(OperatorTest, StartupLineNamesTheListenerRightAfterTheWebhookPort) {
  start("ok");
  const std::string log = bot->log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\d\d:\d\d:\d\d vorna-bot listening on 127\.0\.0\.1:)" + std::to_string(port) +
                      R"( \([^\n]*\)\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d operator's listener on 127\.0\.0\.1:)" +
                      std::to_string(adminPort) + R"( \(/metrics, /healthz, /readyz, /\)\n)")))
      << log;
}

TEST_F(OperatorTest, MetricsAfterKnownDeliveriesAndJobs) {
  start("ok");
  const std::string url = git.repoURL("acme/api");
  EXPECT_EQ(deliver("issue_comment", e2e::issueCommentDelivery(url, 30, "thanks, looks good")), 200);
  const std::string unsigned_ = fixtureDelivery("issues-opened.json", url);
  auto refused = httpExchange(port, postRequest("/gitea-webhook", unsigned_, {{"X-Gitea-Event", "issues"}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  ASSERT_EQ(deliver("issues", fixtureDelivery("issues-opened.json", url)), 202);
  ASSERT_TRUE(waitLog("[job acme/api#12] done in")) << bot->log();
  // Without an ssh_url the clone step fails.
  ASSERT_EQ(deliver("issues", fixtureDelivery("issues-assigned.json", "")), 202);
  ASSERT_TRUE(waitLog("[job acme/api#13] FAILED after")) << bot->log();

  // The workers count a job just after its last line.
  Exposition e;
  e2e::waitUntil(
      [&] {
        e = scrape();
        return e.samples[R"(vorna_jobs_finished_total{outcome="failed"})"] == 1;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(e.unparsed.empty()) << e.unparsed.front();
  const std::map<std::string, std::string> types = {
      {"vorna_deliveries_total", "counter"},
      {"vorna_jobs_finished_total", "counter"},
      {"vorna_job_limit_total", "counter"},
      {"vorna_jobs_waiting", "gauge"},
      {"vorna_jobs_running", "gauge"},
      {"vorna_jobs_queue_capacity", "gauge"},
      {"vorna_job_duration_seconds", "histogram"},
      {"vorna_http_connections", "gauge"},
      {"vorna_build_info", "gauge"},
      {"vorna_job_queue_wait_seconds", "histogram"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  EXPECT_EQ(e.types, types) << "no feedback is configured, so no vorna_feedback_calls_total";
  const std::map<std::string, double> want = {
      {R"(vorna_deliveries_total{event="issue_comment",outcome="skipped_not_summoned"})", 1},
      {R"(vorna_deliveries_total{event="issues",outcome="refused_401"})", 1},
      {R"(vorna_deliveries_total{event="issues",outcome="queued"})", 2},
      {R"(vorna_jobs_finished_total{outcome="done"})", 1},
      {R"(vorna_jobs_finished_total{outcome="failed"})", 1},
      {R"(vorna_jobs_finished_total{outcome="interrupted"})", 0},
      {R"(vorna_job_duration_seconds_bucket{le="+Inf"})", 2},
      {"vorna_job_duration_seconds_count", 2},
      {"vorna_job_queue_wait_seconds_count", 2},
      {"vorna_jobs_waiting", 0},
      {"vorna_jobs_running", 0},
      {"vorna_jobs_queue_capacity", JobQueue::kCapacity},
      {std::string(R"(vorna_build_info{version=")") + VORNA_VERSION + "\"}", 1},
  };
  expectSamples(e, want);
  std::size_t deliveries = 0;
  for (const auto& [sample, value] : e.samples)
    if (sample.rfind("vorna_deliveries_total{", 0) == 0) deliveries++;
  EXPECT_EQ(deliveries, 3u) << "only the outcomes that happened";

  // The webhook port's connections, and not the scrapes: one kept open is counted until it closes.
  auto connections = [&] { return scrape().samples["vorna_http_connections"]; };
  ASSERT_TRUE(e2e::waitUntil([&] { return connections() == 0; }, std::chrono::seconds(10)));
  {
    Connection kept(port);
    ASSERT_TRUE(kept.send("GET /gitea-webhook HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(kept.read().has_value());
    EXPECT_TRUE(e2e::waitUntil([&] { return connections() == 1; }, std::chrono::seconds(10)));
  }
  EXPECT_TRUE(e2e::waitUntil([&] { return connections() == 0; }, std::chrono::seconds(10)));
}

TEST_F(OperatorTest, FeedbackCallsAreCountedWhenFeedbackIsOn) {
  FakeGitea gitea;
  ASSERT_TRUE(gitea.ok()) << gitea.error();
  start("ok", {{"VORNA_GITEA_URL", gitea.url()},
               {"VORNA_GITEA_TOKEN", "e2e-t0ken"},
               {"VORNA_PROGRESS_COMMENT", "no"}});
  // Without an ssh_url the job fails: the reaction, then the failure comment.
  ASSERT_EQ(deliver("issues", fixtureDelivery("issues-opened.json", "")), 202);
  for (const char* line :
       {"[feedback] token check GET /api/v1/user: 200", "[feedback] reaction eyes on acme/api#12: 201",
        "[feedback] failure comment on acme/api#12: 201"})
    ASSERT_TRUE(waitLog(line)) << line << "\n" << bot->log();
  const std::map<std::string, double> want = {
      {R"(vorna_feedback_calls_total{kind="token_check",outcome="ok"})", 1},
      {R"(vorna_feedback_calls_total{kind="reaction",outcome="ok"})", 1},
      {R"(vorna_feedback_calls_total{kind="failure_comment",outcome="ok"})", 1},
  };
  Exposition e;
  std::map<std::string, double> calls;
  std::size_t series = 0;
  // A call is counted just after its line is written.
  e2e::waitUntil(
      [&] {
        e = scrape();
        calls.clear();
        series = 0;
        for (const auto& [sample, value] : e.samples) {
          if (sample.rfind("vorna_feedback_calls_total{", 0) != 0) continue;
          series++;
          if (value != 0) calls[sample] = value;
        }
        return calls == want;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(e.types["vorna_feedback_calls_total"], "counter");
  EXPECT_EQ(calls, want);
  // The other kinds and outcomes are there at 0, from the start.
  EXPECT_EQ(series, std::size(kFeedbackCallKinds) * std::size(kFeedbackCallOutcomes));
}

TEST_F(OperatorTest, TrackingCommentCallsAreCountedAsTheirOwnKinds) {
  FakeGitea gitea;
  ASSERT_TRUE(gitea.ok()) << gitea.error();
  start("wait-release", {{"VORNA_GITEA_URL", gitea.url()}, {"VORNA_GITEA_TOKEN", "e2e-t0ken"}});
  // The comment is made while the agent is held, and edited when it ends.
  ASSERT_EQ(deliver("issues", fixtureDelivery("issues-opened.json", git.repoURL("acme/api"))), 202);
  ASSERT_TRUE(agent.waitForRuns(1)) << bot->log();
  ASSERT_TRUE(waitLog("[feedback] tracking comment on acme/api#12: 201")) << bot->log();
  writeFile(agent.runs()[0].dir + "/release", "");
  ASSERT_TRUE(waitLog("on acme/api#12: finished: 200")) << bot->log();
  std::map<std::string, double> calls;
  const std::string made = R"(vorna_feedback_calls_total{kind="tracking_comment",outcome="ok"})";
  const std::string edited = R"(vorna_feedback_calls_total{kind="tracking_edit",outcome="ok"})";
  // A call is counted just after its line is written; the start and the end
  // may have been one edit.
  e2e::waitUntil(
      [&] {
        calls.clear();
        for (const auto& [sample, value] : scrape().samples)
          if (sample.rfind("vorna_feedback_calls_total{", 0) == 0) calls[sample] = value;
        return calls[made] >= 1 && calls[edited] >= 1 &&
               calls[R"(vorna_feedback_calls_total{kind="reaction",outcome="ok"})"] >= 1;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(calls[made], 1);
  EXPECT_GE(calls[edited], 1);
  EXPECT_LE(calls[edited], 2);
  for (const auto& [sample, value] : calls)
    if (sample.find("failure_comment") != std::string::npos) {
      EXPECT_EQ(value, 0) << sample;
    }
}

TEST_F(OperatorTest, HealthMethodsAndPathsOnEachPort) {
  start("ok");
  auto health = admin("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");

  for (const char* path : {"/metrics", "/healthz", "/readyz", "/"}) {
    SCOPED_TRACE(path);
    auto r = admin("GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("cache-control").value_or(""), "no-store");
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
      SCOPED_TRACE(method);
      auto refused = httpExchange(adminPort, postRequest(path, "x", {}).replace(0, 4, method));
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 405);
      EXPECT_EQ(refused->header("allow").value_or(""), "GET, HEAD");
    }
    // Nothing of it on the webhook port.
    for (const char* method : {"GET", "POST", "DELETE"}) {
      auto r404 = httpExchange(port, get(method, path));
      ASSERT_TRUE(r404);
      EXPECT_EQ(r404->status, 404) << method << " " << path << " on the webhook port";
    }
  }
  EXPECT_EQ(admin("GET", "/")->header("content-type").value_or(""), "text/html; charset=utf-8");
  // These jobs run without the sandbox, and the page's header warns of it.
  EXPECT_NE(admin("GET", "/")->body.find("<span class=\"chip h-warn\">sandbox off</span>"),
            std::string::npos);
  EXPECT_EQ(admin("GET", "/metrics")->header("content-type").value_or(""),
            "text/plain; version=0.0.4; charset=utf-8");
  // Unknown paths are 404 whatever the method, the webhook's path included.
  for (const char* method : {"GET", "POST", "DELETE"})
    for (const char* path : {"/gitea-webhook", "/metrics/", "/status", "/healthz/x"}) {
      auto r = httpExchange(adminPort, get(method, path));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 404) << method << " " << path;
    }
  auto signedPost = httpExchange(
      adminPort,
      postRequest("/gitea-webhook", "{}",
                  {{"X-Gitea-Event", "issues"}, {"X-Gitea-Signature", hmacSha256Hex(kSecret, "{}")}}));
  ASSERT_TRUE(signedPost);
  EXPECT_EQ(signedPost->status, 404);
  EXPECT_EQ(occurrences(bot->log(), "/gitea-webhook from"), 0u) << "the endpoint never saw a request\n"
                                                                << bot->log();
}

TEST_F(OperatorTest, AForeignHostIsRefusedWithoutAWordOfTheJobs) {
  start("wait-release", {{"VORNA_ADMIN_HOSTS", "ops.example.com"}});
  // A job whose title a page must not read.
  ASSERT_EQ(deliver("issues", fixtureDelivery("issues-opened.json", git.repoURL("acme/api"))), 202);
  ASSERT_TRUE(agent.waitForRuns(1)) << bot->log();
  const std::string title = "CI build fails after libfoo bump";
  const std::string port_ = std::to_string(adminPort);
  auto as = [&](const std::string& host, const std::string& path) {
    return httpExchange(adminPort,
                        "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  };
  for (const char* path : {"/", "/metrics", "/healthz", "/readyz"}) {
    SCOPED_TRACE(path);
    for (const std::string& host :
         std::vector<std::string>{"attacker.example", "attacker.example:" + port_}) {
      auto r = as(host, path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 421) << host;
      EXPECT_EQ(r->body, "misdirected request\n") << host;
    }
    for (const std::string& host :
         std::vector<std::string>{"127.0.0.1:" + port_, "localhost", "ops.example.com:" + port_}) {
      auto r = as(host, path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << host;
    }
  }
  EXPECT_NE(as("localhost", "/")->body.find(title), std::string::npos);
  EXPECT_EQ(as("attacker.example", "/")->body.find(title), std::string::npos);
  writeFile(agent.runs()[0].dir + "/release", "");
  ASSERT_TRUE(waitLog("[job acme/api#12] done in")) << bot->log();
}

TEST_F(OperatorTest, ReadyzSaysWhenTheQueueIsFullWhileHealthzStaysOk) {
  start("wait-release");
  auto expect = [&](const char* path, int status, const std::string& body) {
    auto r = admin("GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, status) << path;
    EXPECT_EQ(r->body, body) << path;
  };
  expect("/readyz", 200, "ready\n");
  ASSERT_EQ(deliver("issue_comment", e2e::issueCommentDelivery(git.repoURL("acme/api"), 12, "@vorna go")),
            202);
  ASSERT_TRUE(agent.waitForRuns(1)) << bot->log();
  // The worker is held; the queue fills (without an ssh_url each job ends at once later).
  for (size_t i = 0; i < JobQueue::kCapacity; i++)
    ASSERT_EQ(
        deliver("issue_comment", e2e::issueCommentDelivery(
                                     "", 100 + static_cast<int>(i / JobQueue::kItemCapacity), "@vorna go")),
        202)
        << i;
  expect("/readyz", 503, "queue full: 128 jobs waiting\n");
  expect("/healthz", 200, "ok\n");
  writeFile(agent.runs()[0].dir + "/release", "");
  ASSERT_TRUE(bot->waitForLogCount("] FAILED after ", JobQueue::kCapacity, std::chrono::seconds(60)))
      << bot->log();
  expect("/readyz", 200, "ready\n");
}

TEST_F(OperatorTest, ReadyzSaysWhenTheJournalFileIsGoneWhileHealthzStaysOk) {
  TempDir state;
  start("ok", {{"VORNA_STATE_DIR", state.path}});
  auto expect = [&](const char* path, int status, const std::string& body) {
    auto r = admin("GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, status) << path;
    EXPECT_EQ(r->body, body) << path;
  };
  expect("/readyz", 200, "ready\n");
  const std::string file = state.path + "/journal.sqlite3";
  ASSERT_EQ(::unlink(file.c_str()), 0);
  expect("/readyz", 503, "journal " + file + ": the file was deleted while in use\n");
  expect("/healthz", 200, "ok\n");
}

TEST_F(OperatorTest, ReadyzSaysWhileTheJournalsDiskIsFullAndAgainOnceItIsNot) {
  const auto impossible = onTmpfs("1m", [&](const std::string& dir, const Remount&) {
    const std::string state = dir + "/state";
    start("ok", {{"VORNA_STATE_DIR", state}});
    auto expect = [&](const char* path, int status, const std::string& body) {
      auto r = admin("GET", path);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, status) << path;
      EXPECT_EQ(r->body, body) << path;
    };
    expect("/readyz", 200, "ready\n");
    const std::string filler = dir + "/filler";
    ASSERT_TRUE(fillFileSystem(filler)) << filler;
    // Longer than what the write-ahead log has room for already.
    const std::string body =
        e2e::issueCommentDelivery(git.repoURL("acme/api"), 6, "@vorna " + std::string(64 * 1024, 'x'));
    EXPECT_EQ(e2e::deliverSigned(port, kSecret, "issue_comment", body), 503);
    expect("/readyz", 503,
           "journal " + state + "/journal.sqlite3: the last write failed: database or disk is full\n");
    expect("/healthz", 200, "ok\n");
    ::unlink(filler.c_str());
    EXPECT_EQ(e2e::deliverSigned(port, kSecret, "issue_comment", body), 202);
    expect("/readyz", 200, "ready\n");
    ASSERT_TRUE(waitLog("[job acme/api#6] done in")) << bot->log();
    bot.reset();
  });
  if (impossible) GTEST_SKIP() << "needs a tmpfs in a private mount namespace: " << *impossible;
}

TEST_F(OperatorTest, ReadyOnceBothListenersAreBound) {
  e2e::NotifySocket sock;
  ASSERT_TRUE(sock.ok());
  bot = std::make_unique<BotProcess>([&] {
    auto e = env("ok");
    e["NOTIFY_SOCKET"] = sock.path();
    return e;
  }());
  ASSERT_EQ(sock.receive(20000), "READY=1") << bot->log();
  // Both accept by now: nothing is refused, and each answers on its own path.
  auto webhook = httpExchange(port, get("GET", "/gitea-webhook"));
  ASSERT_TRUE(webhook);
  EXPECT_EQ(webhook->status, 405);
  auto health = httpExchange(adminPort, get("GET", "/healthz"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(sock.receive(200), std::nullopt) << "READY=1 once";
}

TEST_F(OperatorTest, SystemdsWatchdogIsFedWhileServingAndNoLongerOnceStopping) {
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "for this process" : "for another process");
    e2e::NotifySocket sock;
    ASSERT_TRUE(sock.ok());
    auto e = env("ok");
    e["NOTIFY_SOCKET"] = sock.path();
    e["WATCHDOG_USEC"] = "300000";
    if (!ours) e["WATCHDOG_PID"] = "1";
    bot = std::make_unique<BotProcess>(e);
    ASSERT_EQ(sock.receive(20000), "READY=1") << bot->log();
    if (!ours) {
      EXPECT_EQ(sock.receive(1000), std::nullopt) << "the watchdog is another process's";
      bot.reset();
      continue;
    }
    // Half the interval apart: three within a second, and the service answers meanwhile.
    for (int i = 0; i < 3; i++) ASSERT_EQ(sock.receive(1000), "WATCHDOG=1") << i << "\n" << bot->log();
    auto health = admin("GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    ASSERT_EQ(::kill(bot->pid(), SIGTERM), 0);
    std::optional<std::string> message;
    while ((message = sock.receive(5000)) == "WATCHDOG=1") {
    }
    EXPECT_EQ(message, "STOPPING=1");
    EXPECT_EQ(sock.receive(1000), std::nullopt) << "nothing after STOPPING=1";
    EXPECT_EQ(bot->waitExit(), 0) << bot->log();
    EXPECT_EQ(bot->log().find("watchdog"), std::string::npos) << bot->log();
  }
}

// The id of the service's thread that accepts on `port`, 0 when there is none.
int acceptThread(int pid, int port) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (readFile(task.path().string() + "/comm") == "accept " + std::to_string(port) + "\n")
      return std::stoi(task.path().filename().string());
  return 0;
}

TEST_F(OperatorTest, AStuckAcceptLoopStarvesSystemdsWatchdogUntilItGoesOn) {
  e2e::NotifySocket sock;
  ASSERT_TRUE(sock.ok());
  auto e = env("ok");
  e["NOTIFY_SOCKET"] = sock.path();
  e["WATCHDOG_USEC"] = "1000000";  // a ping every half second; stuck after 3 s
  bot = std::make_unique<BotProcess>(e);
  ASSERT_EQ(sock.receive(20000), "READY=1") << bot->log();
  ASSERT_EQ(sock.receive(2000), "WATCHDOG=1") << bot->log();
  int tid = 0;
  ASSERT_TRUE(
      e2e::waitUntil([&] { return (tid = acceptThread(bot->pid(), port)) != 0; }, std::chrono::seconds(5)));
  // Only the webhook port's accept loop stops: every other thread goes on.
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
    GTEST_SKIP() << "cannot trace the service here: " << std::strerror(errno);
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr), 0) << std::strerror(errno);
  int status = 0;
  ASSERT_EQ(::waitpid(tid, &status, __WALL), tid);
  EXPECT_TRUE(
      bot->waitForLog("warning: not feeding systemd's watchdog: the accept loop has not gone round for ",
                      std::chrono::seconds(10)))
      << bot->log();
  while (sock.receive(200).has_value()) {
  }
  EXPECT_EQ(sock.receive(1500), std::nullopt) << "a ping while the accept loop is stuck";
  auto health = admin("GET", "/healthz");  // the other listener's loop is not stuck
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  ASSERT_EQ(::ptrace(PTRACE_DETACH, tid, nullptr, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(sock.receive(3000), "WATCHDOG=1") << bot->log();
  EXPECT_TRUE(bot->waitForLog("feeding systemd's watchdog again")) << bot->log();
  auto webhook = httpExchange(port, get("GET", "/gitea-webhook"));
  ASSERT_TRUE(webhook);
  EXPECT_EQ(webhook->status, 405);
}

TEST_F(OperatorTest, AnOperatorsPortThatCannotBeBoundIsFatalAndNeverReady) {
  e2e::NotifySocket sock;
  ASSERT_TRUE(sock.ok());
  // The webhook port's address for both: the second bind fails.
  auto e = env("ok");
  e["VORNA_ADMIN_LISTEN"] = e["VORNA_LISTEN"];
  e["NOTIFY_SOCKET"] = sock.path();
  bot = std::make_unique<BotProcess>(e);
  EXPECT_EQ(bot->waitExit(), 1) << bot->log();
  std::vector<std::string> lines_ = lines(bot->log());
  ASSERT_GE(lines_.size(), 3u) << bot->log();
  EXPECT_NE(
      lines_[1].find("operator's listener on " + e["VORNA_LISTEN"] + " (/metrics, /healthz, /readyz, /)"),
      std::string::npos)
      << bot->log();
  EXPECT_NE(lines_.back().find("listen tcp " + e["VORNA_LISTEN"] + ": bind: address already in use"),
            std::string::npos)
      << bot->log();
  EXPECT_EQ(sock.receive(0), std::nullopt);
}

TEST_F(OperatorTest, WithoutTheSettingNothingListensAndReadinessStillComes) {
  e2e::NotifySocket sock;
  ASSERT_TRUE(sock.ok());
  auto e = env("ok");
  e.erase("VORNA_ADMIN_LISTEN");
  e["NOTIFY_SOCKET"] = sock.path();
  bot = std::make_unique<BotProcess>(e);
  ASSERT_EQ(sock.receive(20000), "READY=1") << bot->log();
  EXPECT_EQ(bot->log().find("operator's listener"), std::string::npos) << bot->log();
  EXPECT_FALSE(httpExchange(adminPort, get("GET", "/healthz")).has_value());
}

TEST_F(OperatorTest, StatusPageInABrowserAfterRealJobs) {
  Result<std::string> chromium = e2e::findChromium();
  if (!chromium.ok()) GTEST_SKIP() << "chromium is not installed: " << chromium.error().message;

  // One worker, and agents that run until released: each job's turn is ours to give.
  start("wait-release");
  const std::string url = git.repoURL("acme/api");
  auto release = [&](std::size_t run) {
    ASSERT_TRUE(agent.waitForRuns(run)) << bot->log();
    writeFile(agent.runs()[run - 1].dir + "/release", "");
  };
  // The branch cannot be fetched: the agent works on the default branch and succeeds.
  ASSERT_EQ(deliver("pull_request", hostilePullRequest(url)), 202);
  release(1);
  ASSERT_TRUE(waitLog("[job acme/api#14] done in")) << bot->log();
  ASSERT_EQ(deliver("issues", fixtureDelivery("issues-assigned.json", "")), 202);
  ASSERT_TRUE(waitLog("[job acme/api#13] FAILED after")) << bot->log();
  ASSERT_EQ(deliver("issues", fixtureDelivery("issues-opened.json", url)), 202);
  release(2);
  ASSERT_TRUE(waitLog("[job acme/api#12] done in")) << bot->log();
  // One running, and two waiting behind it (without an ssh_url: they fail at once when their turn comes).
  ASSERT_EQ(deliver("issue_comment", fixtureDelivery("issue_comment-created-pr.json", url)), 202);
  ASSERT_TRUE(agent.waitForRuns(3)) << bot->log();
  ASSERT_EQ(deliver("pull_request", hostilePullRequest("")), 202);
  ASSERT_EQ(deliver("pull_request", fixtureDelivery("pull_request-review_requested.json", "")), 202);

  const std::string page = "http://127.0.0.1:" + std::to_string(adminPort) + "/";
  const std::string artefacts = VORNA_TEST_ARTIFACTS_DIR;
  std::error_code ec;
  std::filesystem::create_directories(artefacts, ec);
  ASSERT_FALSE(ec) << artefacts << ": " << ec.message();
  const std::string desktopPng = artefacts + "/status-page-e2e-desktop.png";
  const std::string phonePng = artefacts + "/status-page-e2e-phone.png";
  TempDir dom, desktop, phone;
  auto domRun = std::async(std::launch::async, [&] {
    return e2e::runChromium(chromium.value(), dom.path, {"--dump-dom", page});
  });
  auto desktopRun = std::async(std::launch::async, [&] {
    return e2e::runChromium(chromium.value(), desktop.path,
                            {"--window-size=1280,900", "--screenshot=" + desktopPng, page});
  });
  auto phoneRun = std::async(std::launch::async, [&] {
    return e2e::runChromium(chromium.value(), phone.path,
                            {"--window-size=390,844", "--screenshot=" + phonePng, page});
  });
  e2e::BrowserRun d = domRun.get(), w = desktopRun.get(), n = phoneRun.get();

  // The jobs end before the verdict, so that nothing waits on a release any more.
  writeFile(agent.runs()[2].dir + "/release", "");
  EXPECT_TRUE(e2e::waitUntil([&] { return occurrences(bot->log(), "] FAILED after ") == 3; },
                             std::chrono::seconds(60)))
      << bot->log();

  if (!d.ran) GTEST_SKIP() << "chromium cannot run here: " << d.why;
  const std::string& html = d.out;
  ASSERT_NE(html.find("</html>"), std::string::npos) << "no DOM from chromium:\n" << html;
  EXPECT_NE(html.find("<title>vorna-bot \u00b7 1 running \u00b7 2 waiting</title>"), std::string::npos)
      << "the title changed:\n"
      << html;
  for (const char* element : {"<script", "<img", "<marquee"})
    EXPECT_EQ(html.find(element), std::string::npos) << element << " in the DOM";
  // As text (the serialised DOM escapes < > & in text and nothing else),
  // twice each: the finished job and the waiting one.
  EXPECT_EQ(occurrences(html, "&lt;script&gt;document.title='pwned'&lt;/script&gt; Retry once"), 2u) << html;
  EXPECT_EQ(occurrences(html, "\"&gt;&lt;img src=x onerror=\"document.title='pwned';"), 2u) << html;
  for (const char* text :
       {"CI build fails after libfoo bump", "Token refresh race returns 401",
        "repository has no ssh_url; cannot clone", "Pin libfoo to 2.3.x until the link error is fixed",
        "<a class=\"item\" href=\"https://git.example.test/acme/api/pulls/14\""})
    EXPECT_NE(html.find(text), std::string::npos) << text;

  for (const auto& [run, file] : {std::pair{&w, desktopPng}, std::pair{&n, phonePng}}) {
    ASSERT_TRUE(run->ran) << run->why;
    EXPECT_TRUE(e2e::isPng(file)) << file;
  }
}
