// Several instances of the real binary on one PostgreSQL journal
// (VORNA_JOURNAL_URL), each with its own port and workspace root: every
// summons runs once wherever it was delivered, never two jobs on one item at
// once and each item's in order; an instance killed mid-job has its job marked
// interrupted once by another, which runs its waiting jobs; the database
// stopped under load is a 503 while it is away and nothing lost or run twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "base/digest.h"
#include "child_process.h"
#include "delivery.h"
#include "fake_agent.h"
#include "pg_cluster.h"
#include "repo_fixture.h"
#include "support.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kSecret = "shared-secret";

// The summons' own word in its comment, which the agent's prompt carries.
std::string token(int n) {
  return "s" + std::to_string(n) + "x";
}

// The token a run was woken for; -1 when none.
int tokenOf(const e2e::AgentRun& run) {
  std::smatch m;
  if (run.args.size() < 2 || !std::regex_search(run.args[1], m, std::regex(R"(\bs(\d+)x\b)"))) return -1;
  return std::stoi(m[1]);
}

class SharedJournalTest : public e2e::RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pg.ok()) << pg.error();
    url = pg.newDatabase();
    ASSERT_TRUE(pg.ok()) << pg.error();
    database = url.substr(url.find(":///") + 4, url.find('?') - url.find(":///") - 4);
  }

  void TearDown() override {
    for (const auto& run : agent.runs())
      if (!run.done) writeFile(run.dir + "/release", "");
  }

  struct Instance {
    int port = 0;
    int adminPort = 0;
    std::unique_ptr<BotProcess> bot;
  };

  // Starts instance i (its own port, admin port and workspace root) with the
  // agent in `mode`.
  void start(std::size_t i, const std::string& mode, const std::map<std::string, std::string>& extra = {}) {
    if (instances.size() <= i) instances.resize(i + 1);
    Instance& in = instances[i];
    in.port = freePort();
    in.adminPort = freePort();
    auto env = serviceEnv(mode, kSecret, in.port, ws.path + "/root-" + std::to_string(i));
    env["VORNA_JOURNAL_URL"] = url;
    env["VORNA_WORKERS"] = "4";
    env["VORNA_ADMIN_LISTEN"] = "127.0.0.1:" + std::to_string(in.adminPort);
    for (const auto& [k, v] : extra) env[k] = v;
    in.bot = std::make_unique<BotProcess>(env);
    ASSERT_TRUE(in.bot->waitForLog("vorna-bot listening on")) << in.bot->log();
  }

  std::string summons(int item, int n) {
    return e2e::issueCommentDelivery(git.repoURL("acme/api"), item, "@vorna please look " + token(n));
  }

  // Delivers until the instance takes it (202) or knows it (200), as Gitea
  // redelivers a failed delivery (a 503: the queue or the journal); the last answer.
  int deliverUntilTaken(std::size_t i, const std::string& body, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const int status = e2e::deliverSigned(instances[i].port, kSecret, "issue_comment", body);
      if (status == 202 || status == 200 || std::chrono::steady_clock::now() > until) return status;
      std::this_thread::sleep_for(100ms);
    }
  }

  std::string logs() const {
    std::string all;
    for (std::size_t i = 0; i < instances.size(); i++)
      if (instances[i].bot) all += "--- instance " + std::to_string(i) + "\n" + instances[i].bot->log();
    return all;
  }

  // The runs that ended, by token.
  std::map<int, std::vector<e2e::AgentRun>> runsByToken() {
    std::map<int, std::vector<e2e::AgentRun>> out;
    for (const auto& run : agent.runs()) out[tokenOf(run)].push_back(run);
    return out;
  }

  std::string rowStates() {
    return pg.sql(database, "SELECT state || ':' || count(*) FROM vorna_jobs GROUP BY state ORDER BY state");
  }

  PgCluster pg;
  std::string url, database;
  std::vector<Instance> instances;  // last: stopped before what they talk to
};

TEST_F(SharedJournalTest, ThreeInstancesRunEachSummonsOnceOneJobPerItemAtATimeInOrder) {
  for (std::size_t i = 0; i < 3; i++) start(i, "sleep:0.1");
  constexpr int kSummonses = 300, kItems = 30;
  // In turn to the three, each delivered again to the next one, as Gitea's
  // redelivery or a load balancer's retry would.
  for (int n = 0; n < kSummonses; n++) {
    const std::string body = summons(1 + n % kItems, n);
    ASSERT_EQ(deliverUntilTaken(n % 3, body), 202) << n << "\n" << logs();
    ASSERT_EQ(e2e::deliverSigned(instances[(n + 1) % 3].port, kSecret, "issue_comment", body), 200) << n;
  }
  ASSERT_TRUE(e2e::waitUntil(
      [&] {
        auto runs = agent.runs();
        return runs.size() >= kSummonses &&
               std::all_of(runs.begin(), runs.end(), [](const e2e::AgentRun& r) { return r.done; });
      },
      180s))
      << agent.runs().size() << " runs\n"
      << rowStates();
  const auto byToken = runsByToken();
  ASSERT_EQ(byToken.size(), static_cast<std::size_t>(kSummonses)) << rowStates();
  std::map<int, std::vector<const e2e::AgentRun*>> byItem;
  for (const auto& [n, runs] : byToken) {
    ASSERT_GE(n, 0);
    EXPECT_EQ(runs.size(), 1u) << "summons " << n << " ran " << runs.size() << " times";
    byItem[n % kItems].push_back(&runs[0]);
  }
  std::set<std::string> instancesThatRan;
  for (auto& [item, runs] : byItem) {
    std::sort(runs.begin(), runs.end(), [](auto* a, auto* b) { return a->startedNs < b->startedNs; });
    for (std::size_t k = 1; k < runs.size(); k++) {
      // Never two at once, and in the order delivered.
      EXPECT_LE(runs[k - 1]->doneNs, runs[k]->startedNs) << "item " << item + 1;
      EXPECT_LT(tokenOf(*runs[k - 1]), tokenOf(*runs[k])) << "item " << item + 1;
    }
  }
  // The ends are written just after the agents'.
  EXPECT_TRUE(e2e::waitUntil(
      [&] { return pg.sql(database, "SELECT count(*) FROM vorna_jobs WHERE state = 'done'") == "300"; }, 20s))
      << rowStates();
  // The work was shared.
  EXPECT_EQ(pg.sql(database, "SELECT count(DISTINCT instance) FROM vorna_jobs"), "3");
}

TEST_F(SharedJournalTest, AKilledInstancesJobIsInterruptedOnceByAnotherAndItsWaitingJobsRunThere) {
  // PGPASSWORD, which the trusting test database ignores, as an operator would give it.
  const std::map<std::string, std::string> lease{{"VORNA_LEASE", "3s"}, {"PGPASSWORD", "pg-t0ps3cret"}};
  start(0, "wait-release", lease);
  ASSERT_EQ(deliverUntilTaken(0, summons(1, 1)), 202);
  ASSERT_TRUE(agent.waitForRuns(1)) << logs();
  ASSERT_EQ(deliverUntilTaken(0, summons(1, 2)), 202);
  ASSERT_EQ(deliverUntilTaken(0, summons(1, 3)), 202);
  start(1, "ok", lease);
  start(2, "ok", lease);
  const int killed = instances[0].bot->pid();
  // Another instance's page and metrics show the deployment's queue: job 1
  // running on instance 0, two waiting behind it.
  const std::string get = "HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto page = httpExchange(instances[1].adminPort, "GET / " + get);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("-" + std::to_string(killed) + "</span>"), std::string::npos) << page->body;
  auto metrics = httpExchange(instances[1].adminPort, "GET /metrics " + get);
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("\nvorna_shared_jobs_running 1\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("\nvorna_shared_jobs_waiting 2\n"), std::string::npos) << metrics->body;
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(instances[0].bot->waitExit());
  const std::regex interrupted(
      R"(\[journal\] job 1 interrupted: issue_comment on acme/api#1 by @alice was running )"
      R"(on instance [^ ]+-)" +
      std::to_string(killed) + R"(, whose lease ran out \(started [^)]+\); it is not run again\n)");
  ASSERT_TRUE(e2e::waitUntil(
      [&] {
        return std::regex_search(instances[1].bot->log(), interrupted) ||
               std::regex_search(instances[2].bot->log(), interrupted);
      },
      30s))
      << logs();
  ASSERT_TRUE(e2e::waitUntil([&] { return agent.runs().size() >= 3 && agent.runs()[2].done; }, 30s))
      << logs();
  // Once, by one of them; jobs 2 and 3 ran elsewhere, in order; 1 not again.
  const std::string all = instances[1].bot->log() + instances[2].bot->log();
  EXPECT_EQ(occurrences(all, "[journal] job 1 interrupted"), 1u) << logs();
  const auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(tokenOf(runs[1]), 2);
  EXPECT_EQ(tokenOf(runs[2]), 3);
  // No job can open the shared database: the setting is not in what the agent got.
  for (const auto& run : runs) {
    EXPECT_EQ(run.env.count("VORNA_JOURNAL_URL"), 0u);
    EXPECT_EQ(run.env.count("PGPASSWORD"), 0u);
  }
  // Their ends are written just after the agent's.
  const std::string states = "SELECT id || ':' || state FROM vorna_jobs ORDER BY id";
  EXPECT_TRUE(
      e2e::waitUntil([&] { return pg.sql(database, states) == "1:interrupted\n2:done\n3:done"; }, 20s))
      << pg.sql(database, states);
  EXPECT_EQ(pg.sql(database, "SELECT count(*) FROM vorna_jobs WHERE id > 1 AND instance LIKE '%-" +
                                 std::to_string(killed) + "'"),
            "0");
}

TEST_F(SharedJournalTest, AnInstanceThatFindsItsLeaseTakenOverStopsTheAgentAndDoesNotWriteTheEnd) {
  start(0, "wait-release", {{"VORNA_LEASE", "3s"}, {"FAKE_CLAUDE_TRAP_TERM", "1"}});
  ASSERT_EQ(deliverUntilTaken(0, summons(1, 1)), 202);
  ASSERT_TRUE(agent.waitForRuns(1)) << logs();
  // What another instance does when the lease has run out (as after a long
  // cut from the database): the job is no longer this instance's.
  ASSERT_EQ(pg.sql(database, "UPDATE vorna_jobs SET state = 'interrupted', lease_until = NULL WHERE id = 1"),
            "");
  ASSERT_TRUE(instances[0].bot->waitForLog(
      "[journal] job 1: another instance took it over when its lease ran out; stopping its agent, its end is "
      "not written\n",
      30s))
      << logs();
  ASSERT_TRUE(e2e::waitUntil([&] { return std::filesystem::exists(agent.runs()[0].dir + "/term"); }, 30s))
      << logs();
  ASSERT_TRUE(instances[0].bot->waitForLog("[job acme/api#1] interrupted after", 30s)) << logs();
  EXPECT_FALSE(agent.runs()[0].done);
  EXPECT_TRUE(instances[0].bot->waitForLog("not running on this instance (another instance took it over)"))
      << logs();
  EXPECT_EQ(pg.sql(database, "SELECT state FROM vorna_jobs WHERE id = 1"), "interrupted");
  // The instance goes on: the next summons runs.
  writeFile(agent.runs()[0].dir + "/release", "");
  ASSERT_EQ(deliverUntilTaken(0, summons(1, 2)), 202);
  ASSERT_TRUE(agent.waitForRuns(2)) << logs();
}

TEST_F(SharedJournalTest, TheDatabaseAwayIs503WhileItIsDownAndNothingIsLostOrRunTwice) {
  start(0, "sleep:1");
  start(1, "sleep:1");
  int sent = 0;
  // Jobs running and waiting when the database goes.
  for (; sent < 12; sent++)
    ASSERT_EQ(deliverUntilTaken(sent % 2, summons(1 + sent % 6, sent)), 202) << logs();
  ASSERT_TRUE(agent.waitForRuns(2)) << logs();
  ASSERT_TRUE(pg.stop()) << pg.error();
  const auto stopped = std::chrono::steady_clock::now();
  // While it is away: refused, so that Gitea delivers again, and /readyz says why.
  std::vector<std::string> refused;
  for (int k = 0; k < 5; k++, sent++) {
    const std::string body = summons(1 + sent % 6, sent);
    const std::string request = postRequest(
        "/gitea-webhook", body,
        {{"X-Gitea-Event", "issue_comment"}, {"X-Gitea-Signature", hmacSha256Hex(kSecret, body)}});
    auto answer = httpExchange(instances[k % 2].port, request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_NE(answer->body.find("journal unavailable"), std::string::npos) << answer->body;
    refused.push_back(body);
  }
  auto ready = httpExchange(instances[0].adminPort,
                            "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_NE(ready->body.find("job journal postgresql:///"), std::string::npos) << ready->body;
  std::this_thread::sleep_until(stopped + 10s);
  ASSERT_TRUE(pg.start()) << pg.error();
  // Gitea's redeliveries of what was refused, and more.
  for (std::size_t k = 0; k < refused.size(); k++)
    ASSERT_EQ(deliverUntilTaken(k % 2, refused[k]), 202) << logs();
  for (int k = 0; k < 4; k++, sent++) ASSERT_EQ(deliverUntilTaken(k % 2, summons(1 + sent % 6, sent)), 202);
  ASSERT_TRUE(e2e::waitUntil(
      [&] {
        return pg.sql(database, "SELECT count(*) FROM vorna_jobs WHERE state = 'done'") ==
               std::to_string(sent);
      },
      120s))
      << rowStates() << "\n"
      << logs();
  const auto byToken = runsByToken();
  EXPECT_EQ(byToken.size(), static_cast<std::size_t>(sent));
  for (const auto& [n, runs] : byToken) EXPECT_EQ(runs.size(), 1u) << "summons " << n;
  EXPECT_EQ(pg.sql(database, "SELECT count(*) FROM vorna_jobs"), std::to_string(sent));
}

}  // namespace

TEST_F(SharedJournalTest, AStopEndsTheItemsUnclaimedWaitingJobsInTheJournalAndItsRunningOneHere) {
  start(0, "wait-release", {{"VORNA_WORKERS", "1"}});
  ASSERT_EQ(deliverUntilTaken(0, summons(7, 1)), 202) << logs();
  ASSERT_TRUE(e2e::waitForAgentRuns(agent.recordDir(), 1));
  // The only worker is busy: both wait in the journal, claimed by nobody.
  ASSERT_EQ(deliverUntilTaken(0, summons(12, 2)), 202) << logs();
  ASSERT_EQ(deliverUntilTaken(0, summons(12, 3)), 202) << logs();
  ASSERT_EQ(e2e::deliverSigned(instances[0].port, kSecret, "issue_comment",
                               e2e::issueCommentDelivery(git.repoURL("acme/api"), 12, "@vorna stop")),
            200);
  ASSERT_TRUE(
      instances[0].bot->waitForLog("[command] stop on acme/api#12 by @alice: stopping 2 waiting jobs\n"))
      << logs();
  EXPECT_EQ(pg.sql(database,
                   "SELECT string_agg(state || '/' || stopped_by, ',' ORDER BY id) FROM vorna_jobs "
                   "WHERE number = 12"),
            "stopped/alice,stopped/alice");
  // The running one, stopped on the instance that runs it, ends stopped in the journal too.
  ASSERT_EQ(e2e::deliverSigned(instances[0].port, kSecret, "issue_comment",
                               e2e::issueCommentDelivery(git.repoURL("acme/api"), 7, "@vorna stop")),
            200);
  ASSERT_TRUE(instances[0].bot->waitForLog("[job acme/api#7] stopped by @alice after ")) << logs();
  EXPECT_TRUE(e2e::waitUntil(
      [&] { return pg.sql(database, "SELECT state FROM vorna_jobs WHERE number = 7") == "stopped"; }, 20s))
      << rowStates();
  ASSERT_EQ(deliverUntilTaken(0, summons(9, 4)), 202) << logs();
  ASSERT_TRUE(e2e::waitForAgentRuns(agent.recordDir(), 2));
  EXPECT_EQ(tokenOf(agent.runs().at(1)), 4) << "a stopped job ran";
}
