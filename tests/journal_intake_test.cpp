// The webhook endpoint with a job journal, over real HTTP on loopback: a
// summons is in the journal before its 202, replays are skipped, the bound and
// a failing disk answer 503, and the queue keeps the journal's order. The
// journal is a real SQLite file; nothing consumes the queue.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "journal/journal.h"
#include "support.h"
#include "webhook/endpoint.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kSecret = "journal-intake-secret";

std::string issueBody(int number, const std::string& text, const std::string& sender = "alice") {
  return R"({"action":"opened","issue":{"number":)" + std::to_string(number) + R"(,"title":"Item )" +
         std::to_string(number) + R"(","body":")" + text +
         R"(","html_url":"https://git.example.test/acme/api/issues/)" + std::to_string(number) +
         R"(","user":{"login":"alice"}},"repository":{"full_name":"acme/api"},"sender":{"login":")" + sender +
         R"("}})";
}

// The endpoint served with a journal in dir (a fresh directory by default).
class JournaledEndpoint {
 public:
  explicit JournaledEndpoint(const std::string& dir, Config c = {}) {
    auto opened = Journal::open(dir);
    if (!opened.ok()) throw std::runtime_error(opened.error().message);
    journal = std::move(opened).value();
    c.WebhookSecret = kSecret;
    cfg = c;
    IntakeServices services;
    services.journal = journal.get();
    Routes routes;
    registerWebhook(routes, queue, cfg, services);
    served.emplace(std::move(routes));
  }

  std::optional<HttpReply> deliver(const std::string& body, const std::string& event = "issues") {
    return httpExchange(served->port, postRequest("/gitea-webhook", body,
                                                  {{"X-Gitea-Event", event},
                                                   {"X-Gitea-Signature", hmacSha256Hex(kSecret, body)}}));
  }
  int status(const std::string& body) {
    auto r = deliver(body);
    return r ? r->status : -1;
  }

  Config cfg;
  JobQueue queue;
  std::unique_ptr<Journal> journal;
  std::optional<ServedRoutes> served;
};

// The queue's jobs in the order workers would take them (each for another item).
std::vector<Job> drain(JobQueue& queue) {
  std::vector<Job> jobs;
  while (queue.waiting() > 0) {
    auto claim = queue.take();
    jobs.push_back(claim->job());
  }
  return jobs;
}

}  // namespace

TEST(JournalIntake, SummonIsInTheJournalBeforeItsAnswerAndTheJobCarriesItsNumber) {
  TempDir dir;
  LogCapture log;
  const std::string body = issueBody(12, "@vorna please look");
  const std::string quiet = issueBody(13, "nothing to see");
  {
    JournaledEndpoint intake(dir.path);
    EXPECT_EQ(intake.status(quiet), 200);
    EXPECT_EQ(intake.status(body), 202);
    auto listed = intake.journal->list();
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    // The delivery that does not summon is not written.
    ASSERT_EQ(listed->Waiting.size(), 1u);
    const JournalEntry& e = listed->Waiting[0];
    EXPECT_EQ(e.Job.EventType, "issues");
    EXPECT_EQ(e.Job.Repo, "acme/api");
    EXPECT_EQ(e.Job.Number, 12);
    EXPECT_EQ(e.Job.Reason, "mention");
    EXPECT_EQ(e.Job.Summoner, "alice");
    EXPECT_EQ(e.Job.Title, "Item 12");
    EXPECT_EQ(e.Job.HTMLURL, "https://git.example.test/acme/api/issues/12");
    std::vector<Job> queued = drain(intake.queue);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].JournalID, e.ID);
    EXPECT_EQ(queued[0].Trigger.Number, 12);
  }
  // What a restart rebuilds the job from: the bytes and the signature as sent.
  auto reopened = Journal::open(dir.path);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  auto rec = reopened.value()->recover(std::chrono::system_clock::now());
  ASSERT_TRUE(rec.ok());
  ASSERT_EQ(rec->Waiting.size(), 1u);
  EXPECT_EQ(rec->Waiting[0].Job.Body, body);
  EXPECT_EQ(rec->Waiting[0].Job.Signature, hmacSha256Hex(kSecret, body));
  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "[queue] issues on acme/api#12 \u2014 reason=mention (by @alice)\n");
}

TEST(JournalIntake, SameBytesAgainAreSkippedAsAReplaySayingWhenTheyWereAccepted) {
  TempDir dir;
  LogCapture log;
  Config cfg;
  cfg.AllowedUsers = {"alice"};
  JournaledEndpoint intake(dir.path, cfg);
  const std::string body = issueBody(12, "@vorna please look");
  const std::string byMallory = issueBody(14, "@vorna please look", "mallory");
  const std::string quiet = issueBody(13, "nothing to see");
  ASSERT_EQ(intake.status(body), 202);
  log.take();
  struct Case {
    std::string body;
    int status;
    std::string skip;  // the why of the skip line
  };
  const Case cases[] = {
      {body, 200, ""},  // the replay, with its time
      {body, 200, ""},
      // The check comes last: what was skipped is skipped as before, however often.
      {quiet, 200, "no vorna trigger; issue=\"nothing to see\""},
      {quiet, 200, "no vorna trigger; issue=\"nothing to see\""},
      {byMallory, 200, "sender may not summon vorna"},
      {byMallory, 200, "sender may not summon vorna"},
  };
  const std::regex replay(R"(\[skip\] issues\(action=opened\) on acme/api by @alice — already accepted at )"
                          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \(a replay\)\n)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(intake.status(c.body), c.status);
    std::vector<std::string> lines = log.take();
    ASSERT_EQ(lines.size(), 2u);  // the request line and the skip line
    if (c.skip.empty()) {
      EXPECT_TRUE(std::regex_match(lines[1], replay)) << lines[1];
    } else {
      EXPECT_NE(lines[1].find(" \u2014 " + c.skip + "\n"), std::string::npos) << lines[1];
    }
  }
  EXPECT_EQ(intake.journal->waiting().value(), 1u);
  EXPECT_EQ(intake.queue.waiting(), 1u);
}

TEST(JournalIntake, TheJournalsBoundAnswers503QueueFull) {
  TempDir dir;
  LogCapture log;
  JournaledEndpoint intake(dir.path);
  // Waiting in the journal, though not in this queue: the journal counts.
  for (std::size_t i = 0; i < Journal::kCapacity; i++) {
    JournalJob j;
    j.EventType = "issues";
    j.Body = "earlier " + std::to_string(i);
    j.Number = static_cast<std::int64_t>(i);  // each item below its own share
    auto a = intake.journal->accept(j, bodyDigest(j.Body), std::chrono::system_clock::now());
    ASSERT_TRUE(a.ok() && a->Outcome == AcceptOutcome::Accepted);
  }
  auto r = intake.deliver(issueBody(12, "@vorna please look"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "queue full\n");
  EXPECT_TRUE(log.has("[queue] FULL \u2014 dropping issues on acme/api\n"));
  EXPECT_EQ(intake.journal->waiting().value(), Journal::kCapacity);
  EXPECT_EQ(intake.queue.waiting(), 0u);
}

TEST(JournalIntake, TheJournalsShareOfOneItemAnswers503AndOtherItemsGoOn) {
  TempDir dir;
  LogCapture log;
  JournaledEndpoint intake(dir.path);
  // Waiting in the journal, though not in this queue, under the name in another letter case.
  for (std::size_t i = 0; i < 8; i++) {
    JournalJob j;
    j.EventType = "issues";
    j.Body = "earlier " + std::to_string(i);
    j.Repo = "ACME/Api";
    j.Number = 12;
    auto a = intake.journal->accept(j, bodyDigest(j.Body), std::chrono::system_clock::now());
    ASSERT_TRUE(a.ok() && a->Outcome == AcceptOutcome::Accepted) << i;
  }
  auto r = intake.deliver(issueBody(12, "@vorna please look"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "queue full\n");
  EXPECT_TRUE(
      log.has("[queue] FULL \u2014 dropping issues on acme/api: 8 jobs already waiting on acme/api#12\n"));
  EXPECT_EQ(intake.status(issueBody(13, "@vorna please look")), 202);
  EXPECT_EQ(intake.journal->waiting().value(), 9u);
  EXPECT_EQ(intake.queue.waiting(), 1u);
}

TEST(JournalIntake, AFullDiskAnswers503AndTheSameDeliveryLaterIsAccepted) {
  const auto impossible = onTmpfs("1m", [](const std::string& dir, const Remount&) {
    LogCapture log;
    JournaledEndpoint intake(dir);
    ASSERT_EQ(intake.status(issueBody(11, "@vorna first")), 202);
    const std::string filler = dir + "/filler";
    ASSERT_TRUE(fillFileSystem(filler)) << filler;
    // Longer than what the write-ahead log has room for already.
    const std::string body = issueBody(12, "@vorna " + std::string(64 * 1024, 'x'));
    auto r = intake.deliver(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "job journal unavailable\n");
    EXPECT_TRUE(log.has("[queue] NOT RECORDED \u2014 refusing issues on acme/api#12: journal " + dir +
                        "/journal.sqlite3: accept: database or disk is full\n"))
        << ::testing::PrintToString(log.messages());
    EXPECT_EQ(intake.queue.waiting(), 1u);
    // Gitea's replay, once there is room: accepted, not taken for a replay.
    ::unlink(filler.c_str());
    EXPECT_EQ(intake.status(body), 202);
    EXPECT_EQ(intake.journal->waiting().value(), 2u);
    EXPECT_EQ(intake.queue.waiting(), 2u);
  });
  if (impossible) GTEST_SKIP() << "needs a tmpfs in a private mount namespace: " << *impossible;
}

TEST(JournalIntake, TheQueueKeepsTheJournalsOrderUnderConcurrentDeliveries) {
  TempDir dir;
  LogCapture log(LogCapture::Mode::Drop);
  JournaledEndpoint intake(dir.path);
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++)
    senders.emplace_back([&, t] {
      // Each on an item of its own, so that the queue hands them out in its order.
      for (int i = 0; i < kEach; i++)
        EXPECT_EQ(intake.status(issueBody(100 * (t + 1) + i, "@vorna go")), 202);
    });
  for (auto& s : senders) s.join();
  std::vector<Job> queued = drain(intake.queue);
  ASSERT_EQ(queued.size(), static_cast<std::size_t>(kThreads * kEach));
  auto listed = intake.journal->list();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->Waiting.size(), queued.size());
  for (std::size_t i = 0; i < queued.size(); i++) {
    EXPECT_EQ(queued[i].JournalID, listed->Waiting[i].ID) << i;
    EXPECT_EQ(queued[i].Trigger.Number, listed->Waiting[i].Job.Number) << i;
  }
}

TEST(JournalIntake, WithoutAJournalTheSameBytesAreQueuedEveryTime) {
  LogCapture log;
  JobQueue queue;
  Config cfg;
  cfg.WebhookSecret = kSecret;
  Routes routes;
  registerWebhook(routes, queue, cfg);
  ServedRoutes served(std::move(routes));
  const std::string body = issueBody(12, "@vorna please look");
  for (int i = 0; i < 3; i++) {
    auto r = httpExchange(served.port, postRequest("/gitea-webhook", body,
                                                   {{"X-Gitea-Event", "issues"},
                                                    {"X-Gitea-Signature", hmacSha256Hex(kSecret, body)}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
  }
  EXPECT_EQ(queue.waiting(), 3u);
  EXPECT_FALSE(log.has("[skip]"));
}
