// Each way a delivery is skipped or refused with 503 is its own outcome in
// vorna_deliveries_total, through the real endpoint over HTTP with a real
// journal: not a summons, a sender who may not summon, a replay, a summons once
// the daily budget is spent; the server's memory for bodies in flight used up,
// the journal not written, the queue full.
#include <gtest/gtest.h>
#include <unistd.h>

#include "exposition.h"
#include "journal/journal.h"
#include "operator/daily_budget.h"
#include "operator/metrics.h"
#include "support.h"
#include "webhook/endpoint.h"

using namespace testing_support;

namespace {

const std::string kSecret = "outcome-secret";

std::string issueBody(int number, const std::string& text, const std::string& sender = "alice") {
  return R"({"action":"opened","issue":{"number":)" + std::to_string(number) + R"(,"title":"Item","body":")" +
         text + R"(","html_url":"https://git.example.test/acme/api/issues/)" + std::to_string(number) +
         R"(","user":{"login":")" + sender +
         R"("}},"repository":{"full_name":"acme/api"},"sender":{"login":")" + sender + R"("}})";
}

std::optional<HttpReply> deliver(int port, const std::string& body) {
  return httpExchange(
      port, postRequest("/gitea-webhook", body,
                        {{"X-Gitea-Event", "issues"}, {"X-Gitea-Signature", hmacSha256Hex(kSecret, body)}}));
}

TEST(DeliveryOutcomes, EachSkipAndEach503IsCountedAsItsCause) {
  const auto impossible = onTmpfs("16m", [](const std::string& dir, const Remount&) {
    LogCapture log(LogCapture::Mode::Drop);
    auto opened = Journal::open(dir);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    std::unique_ptr<Journal> journal = std::move(opened).value();
    Metrics metrics("test");
    Config cfg;
    cfg.WebhookSecret = kSecret;
    cfg.AllowedUsers = {"alice"};
    JobQueue queue;
    DailyBudget budget(1.0, nullptr);
    IntakeServices services;
    services.journal = journal.get();
    services.metrics = &metrics;
    services.budget = &budget;
    Routes routes;
    registerWebhook(routes, queue, cfg, services);
    ServerLimits limits;
    limits.bodyBudget = 256 * 1024;
    ServedRoutes served(std::move(routes), limits);

    auto expect = [&](const std::string& body, int status, const std::string& answer) {
      auto r = deliver(served.port, body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, status) << answer;
      EXPECT_EQ(r->body, answer);
    };
    const std::string summons = issueBody(11, "@vorna first");
    expect(issueBody(10, "no mention here"), 200, "");
    expect(issueBody(12, "@vorna from a stranger", "mallory"), 200, "");
    expect(summons, 202, "");
    expect(summons, 200, "");  // Gitea's redelivery
    expect(issueBody(13, "@vorna " + std::string(300 * 1024, 'x')), 503, "server busy\n");
    // A full disk: the journal cannot take the summons.
    const std::string filler = dir + "/filler";
    ASSERT_TRUE(fillFileSystem(filler));
    expect(issueBody(14, "@vorna " + std::string(64 * 1024, 'y')), 503, "job journal unavailable\n");
    ::unlink(filler.c_str());
    // The journal's bound: as many waiting as it takes.
    for (std::size_t i = journal->waiting().value(); i < Journal::kCapacity; i++) {
      JournalJob j;
      j.EventType = "issues";
      j.Body = "earlier " + std::to_string(i);
      j.Repo = "acme/api";  // each on an item of its own: one item holds only its share
      j.Number = 1000 + static_cast<std::int64_t>(i);
      auto a = journal->accept(j, bodyDigest(j.Body), std::chrono::system_clock::now());
      ASSERT_TRUE(a.ok()) << a.error().message;
      ASSERT_EQ(a->Outcome, AcceptOutcome::Accepted) << i;
    }
    expect(issueBody(15, "@vorna one too many"), 503, "queue full\n");
    // A job's reported cost spends the day's budget: asked before the journal.
    JobOutcome costly;
    costly.report = AgentReport{};
    costly.report->costUsd = 1.5;
    budget.jobFinished(Job{}, costly);
    expect(issueBody(16, "@vorna over budget"), 200, "");

    Exposition e = parseExposition(metrics.serialize());
    std::map<std::string, double> got;
    for (const auto& [sample, value] : e.samples)
      if (sample.rfind("vorna_deliveries_total", 0) == 0) got[sample] = value;
    const std::map<std::string, double> want = {
        {R"(vorna_deliveries_total{event="issues",outcome="skipped_not_summoned"})", 1},
        {R"(vorna_deliveries_total{event="issues",outcome="skipped_sender_refused"})", 1},
        {R"(vorna_deliveries_total{event="issues",outcome="queued"})", 1},
        {R"(vorna_deliveries_total{event="issues",outcome="skipped_replay"})", 1},
        {R"(vorna_deliveries_total{event="issues",outcome="skipped_budget_spent"})", 1},
        {R"(vorna_deliveries_total{event="issues",outcome="refused_503_server_busy"})", 1},
        {R"(vorna_deliveries_total{event="issues",outcome="refused_503_journal_unavailable"})", 1},
        {R"(vorna_deliveries_total{event="issues",outcome="refused_503_queue_full"})", 1},
    };
    EXPECT_EQ(got, want);
  });
  if (impossible) GTEST_SKIP() << "needs a tmpfs in a private mount namespace: " << *impossible;
}

}  // namespace
