// The webhook endpoint over real HTTP on loopback, with the server and the
// queue in-process (nothing consumes the queue here).
#include "webhook/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <regex>
#include <thread>

#include "base/log.h"
#include "exposition.h"
#include "fake_gitea.h"
#include "feedback/feedback.h"
#include "operator/metrics.h"
#include "support.h"

using namespace testing_support;

namespace {

const std::string kSecret = "It's a Secret to Everybody";

std::string fixture(const std::string& name) {
  return readFile(std::string(VORNA_FIXTURES_DIR) + "/gitea/" + name);
}

std::string issueBody(const std::string& action, const std::string& body, const std::string& sender = "alice",
                      int number = 12) {
  const std::string n = std::to_string(number);
  return R"({"action":")" + action + R"(","issue":{"number":)" + n + R"(,"body":)" + body +
         R"(,"html_url":"https://git.example.test/acme/api/issues/)" + n + R"(","user":{"login":"alice"}},)" +
         R"("repository":{"full_name":"acme/api","ssh_url":"git@git.example.test:acme/api.git"},)" +
         R"("sender":{"login":")" + sender + R"("}})";
}

// Queues jobs on items of another repository, each item below its share,
// until `upTo` jobs wait.
void fillWithOthers(JobQueue& queue, std::size_t upTo) {
  for (std::int64_t n = 0; queue.waiting() < upTo; n++) {
    Job job;
    job.Event.Repository.FullName = "other/repo";
    job.Trigger.Number = n / static_cast<std::int64_t>(JobQueue::kItemCapacity);
    ASSERT_TRUE(queue.enqueue(std::move(job))) << n;
  }
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { start(Config{}); }

  void start(Config c, IntakeServices services = {}) {
    c.WebhookSecret = kSecret;
    cfg = c;
    queue = std::make_unique<JobQueue>();
    log.emplace();
    Routes routes;
    registerWebhook(routes, *queue, cfg, services);
    served.emplace(std::move(routes));
    port = served->port;
  }

  void stop() {
    served.reset();
    log.reset();
  }

  void TearDown() override { stop(); }

  // The messages logged since the last call, without the date and time.
  std::vector<std::string> takeLogs() { return log->take(); }

  // A delivery signed like Gitea signs it.
  std::optional<HttpReply> deliver(const std::string& event, const std::string& body,
                                   const std::string& path = "/gitea-webhook") {
    return httpExchange(
        port, postRequest(path, body,
                          {{"X-Gitea-Event", event}, {"X-Gitea-Signature", hmacSha256Hex(kSecret, body)}}));
  }

  Config cfg;
  std::unique_ptr<JobQueue> queue;
  std::optional<LogCapture> log;
  std::optional<ServedRoutes> served;
  int port = 0;
};

GiteaApi api(const FakeGitea& gitea) {
  EXPECT_TRUE(initGiteaApi().ok());
  GiteaApiOptions o;
  o.BaseURL = gitea.url();
  o.Token = "t0k";
  return GiteaApi(o);
}

std::string requestLinePrefix(const std::string& method, const std::string& path) {
  return method + " " + path + " from 127.0.0.1:";
}

}  // namespace

TEST(Hmac, KnownDigest) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SkipHint, Excerpts) {
  struct Case {
    std::string body;
    std::string want;
  };
  std::string twoHundred(200, 'a');
  // 119 ASCII bytes then a 3-byte character: the cut keeps its first byte.
  std::string split = std::string(119, 'b') + "\u20ac" + "tail";
  const Case cases[] = {
      {"", R"("")"},
      {"  line one\nline two  ", R"("line one line two")"},
      {"\n\n  padded\n\n", R"("padded")"},
      {"tab\there\r\nend", R"("tab\there\r end")"},
      {twoHundred, "\"" + std::string(120, 'a') + "\u2026\""},
      {std::string(120, 'c'), "\"" + std::string(120, 'c') + "\""},
      {split, "\"" + std::string(119, 'b') + "\\xe2\u2026\""},
      {"say \"hi\"\u00a0now", R"("say \"hi\"\u00a0now")"},
  };
  for (const auto& c : cases) {
    GiteaEvent ev;
    ev.Issue.emplace();
    ev.Issue->Body = c.body;
    EXPECT_EQ(skipHint("issues", ev), "issue=" + c.want) << c.body;
  }
}

TEST(SkipHint, ByEventType) {
  GiteaEvent ev;
  EXPECT_EQ(skipHint("issues", ev), "(no body)");
  ev.Issue.emplace();
  ev.Issue->Body = "i";
  ev.PullRequest.emplace();
  ev.PullRequest->Body = "p";
  ev.Comment.emplace();
  ev.Comment->Body = "c";
  ev.Review.emplace();
  ev.Review->Body = "rb";
  ev.Review->Content = "rc";
  EXPECT_EQ(skipHint("issues", ev), R"(issue="i")");
  EXPECT_EQ(skipHint("pull_request", ev), R"(pr="p")");
  EXPECT_EQ(skipHint("issue_comment", ev), R"(comment="c")");
  EXPECT_EQ(skipHint("pull_request_review", ev), R"(review="rb")");
  EXPECT_EQ(skipHint("pull_request_approved", ev), R"(review="rc")");
  EXPECT_EQ(skipHint("pull_request_rejected", ev), R"(review="rc")");
  EXPECT_EQ(skipHint("pull_request_comment", ev), R"(review="rc")");
  EXPECT_EQ(skipHint("push", ev), "(no body)");
  EXPECT_EQ(skipHint("Issues", ev), "(no body)");
  EXPECT_EQ(skipHint("", ev), "(no body)");
}

TEST_F(EndpointTest, AnswerTable) {
  const std::string mention = issueBody("opened", R"("@vorna why does the build fail?")");
  const std::string quiet = issueBody("opened", R"("  line one\nline two  ")");
  const std::string badNumber = R"({"action":"opened","issue":{"number":"12"}})";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;              // answer body
    std::vector<std::string> log;  // lines after the request line
    std::string requestLine;       // the request line's start
  };
  auto signedPost = [](const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& extra) {
    auto h = extra;
    h.emplace_back("X-Gitea-Signature", hmacSha256Hex(kSecret, body));
    return postRequest("/gitea-webhook", body, h);
  };
  const Case cases[] = {
      {"get",
       "GET /gitea-webhook HTTP/1.1\r\nHost: x\r\nX-Gitea-Event: issues\r\nConnection: close\r\n\r\n",
       405,
       "method not allowed\n",
       {},
       requestLinePrefix("GET", "/gitea-webhook")},
      {"lower-case post",
       "post /gitea-webhook HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       405,
       "method not allowed\n",
       {},
       requestLinePrefix("post", "/gitea-webhook")},
      {"no signature",
       postRequest("/gitea-webhook", mention, {{"X-Gitea-Event", "issues"}}),
       401,
       "missing signature\n",
       {},
       requestLinePrefix("POST", "/gitea-webhook")},
      {"wrong secret",
       postRequest("/gitea-webhook", mention,
                   {{"X-Gitea-Event", "issues"}, {"X-Gitea-Signature", hmacSha256Hex("other", mention)}}),
       401,
       "invalid signature\n",
       {},
       requestLinePrefix("POST", "/gitea-webhook")},
      {"upper-case digest",
       postRequest("/gitea-webhook", mention,
                   {{"X-Gitea-Event", "issues"},
                    {"X-Gitea-Signature",
                     [&] {
                       std::string s = hmacSha256Hex(kSecret, mention);
                       for (auto& ch : s) ch = static_cast<char>(std::toupper(ch));
                       return s;
                     }()}}),
       401,
       "invalid signature\n",
       {},
       requestLinePrefix("POST", "/gitea-webhook")},
      {"empty body",
       signedPost("", {{"X-Gitea-Event", "issues"}}),
       400,
       "invalid JSON\n",
       {},
       requestLinePrefix("POST", "/gitea-webhook")},
      {"two values",
       signedPost("{} {}", {{"X-Gitea-Event", "issues"}}),
       400,
       "invalid JSON\n",
       {},
       requestLinePrefix("POST", "/gitea-webhook")},
      {"number as text",
       signedPost(badNumber, {{"X-Gitea-Event", "issues"}}),
       400,
       "bad payload\n",
       {"decode webhook: "},
       requestLinePrefix("POST", "/gitea-webhook")},
      {"no event header",
       signedPost(mention, {}),
       200,
       "",
       {"[skip] (action=opened) on acme/api by @alice \u2014 no vorna trigger; (no body)\n"},
       requestLinePrefix("POST", "/gitea-webhook")},
      {"skip with hint",
       signedPost(quiet, {{"X-Gitea-Event", "issues"}}),
       200,
       "",
       {"[skip] issues(action=opened) on acme/api by @alice \u2014 no vorna trigger; issue=\"line one line "
        "two\"\n"},
       requestLinePrefix("POST", "/gitea-webhook")},
      {"gogs event header",
       signedPost(mention, {{"X-Gogs-Event", "issues"}}),
       202,
       "",
       {"[queue] issues on acme/api#12 \u2014 reason=mention (by @alice)\n"},
       requestLinePrefix("POST", "/gitea-webhook")},
      {"empty gitea header falls back",
       signedPost(mention, {{"X-Gitea-Event", ""}, {"X-Gogs-Event", "issues"}}),
       202,
       "",
       {"[queue] issues on acme/api#12 \u2014 reason=mention (by @alice)\n"},
       requestLinePrefix("POST", "/gitea-webhook")},
      {"gogs signature header",
       postRequest("/gitea-webhook", mention,
                   {{"X-Gitea-Event", "issues"}, {"X-Gogs-Signature", hmacSha256Hex(kSecret, mention)}}),
       202,
       "",
       {"[queue] issues on acme/api#12 \u2014 reason=mention (by @alice)\n"},
       requestLinePrefix("POST", "/gitea-webhook")},
      {"first of repeated event headers",
       signedPost(mention, {{"x-gitea-event", "issues"}, {"X-Gitea-Event", "push"}}),
       202,
       "",
       {"[queue] issues on acme/api#12 \u2014 reason=mention (by @alice)\n"},
       requestLinePrefix("POST", "/gitea-webhook")},
      {"percent-escaped path",
       postRequest("/gitea%2Dwebhook?x=%41", mention,
                   {{"X-Gitea-Event", "issues"}, {"X-Gitea-Signature", hmacSha256Hex(kSecret, mention)}}),
       202,
       "",
       {"[queue] issues on acme/api#12 \u2014 reason=mention (by @alice)\n"},
       requestLinePrefix("POST", "/gitea-webhook")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    takeLogs();
    auto r = httpExchange(port, c.request);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_TRUE(r->header("date").has_value());
    if (c.status >= 400) {
      EXPECT_EQ(r->header("content-type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_EQ(r->header("x-content-type-options").value_or(""), "nosniff");
    } else {
      EXPECT_FALSE(r->header("content-type").has_value());
      EXPECT_EQ(r->header("content-length").value_or(""), "0");
    }
    auto got = takeLogs();
    ASSERT_EQ(got.size(), 1 + c.log.size());
    EXPECT_EQ(got[0].rfind(c.requestLine, 0), 0u) << got[0];
    for (size_t i = 0; i < c.log.size(); i++) EXPECT_EQ(got[i + 1].rfind(c.log[i], 0), 0u) << got[i + 1];
  }
  // Only the accepted deliveries were queued.
  EXPECT_EQ(queue->waiting(), 5u);
}

TEST_F(EndpointTest, EveryAnswerIsCountedByEventAndOutcome) {
  Metrics metrics("test");
  stop();
  start(Config{}, IntakeServices{.metrics = &metrics});
  const std::string mention = issueBody("opened", R"("ping @vorna")");
  const std::string quiet = issueBody("opened", R"("nothing here")");
  auto signedPost = [](const std::string& event, const std::string& body) {
    return postRequest("/gitea-webhook", body,
                       {{"X-Gitea-Event", event}, {"X-Gitea-Signature", hmacSha256Hex(kSecret, body)}});
  };
  const std::pair<std::string, int> requests[] = {
      {"GET /gitea-webhook HTTP/1.1\r\nHost: x\r\nX-Gitea-Event: issues\r\nConnection: close\r\n\r\n", 405},
      {postRequest("/gitea-webhook", mention, {{"X-Gitea-Event", "issues"}}), 401},
      {signedPost("issues", "{"), 400},
      {"POST /gitea-webhook HTTP/1.1\r\nHost: x\r\nX-Gitea-Event: issue_comment\r\nContent-Length: " +
           std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n",
       413},
      {signedPost("issues", quiet), 200},
      {signedPost("push", quiet), 200},
      {signedPost("issues", mention), 202},
      {signedPost("issues", mention), 202},
  };
  for (const auto& [request, status] : requests) {
    auto r = httpExchange(port, request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
  }
  fillWithOthers(*queue, JobQueue::kCapacity);
  auto full = httpExchange(port, signedPost("issues", mention));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);

  testing_support::Exposition e = testing_support::parseExposition(metrics.serialize());
  const std::map<std::string, double> want = {
      {R"(vorna_deliveries_total{event="issues",outcome="refused_405"})", 1},
      {R"(vorna_deliveries_total{event="issues",outcome="refused_401"})", 1},
      {R"(vorna_deliveries_total{event="issues",outcome="refused_400"})", 1},
      {R"(vorna_deliveries_total{event="issue_comment",outcome="refused_413"})", 1},
      {R"(vorna_deliveries_total{event="issues",outcome="skipped_not_summoned"})", 1},
      {R"(vorna_deliveries_total{event="other",outcome="skipped_not_summoned"})", 1},
      {R"(vorna_deliveries_total{event="issues",outcome="queued"})", 2},
      {R"(vorna_deliveries_total{event="issues",outcome="refused_503_queue_full"})", 1},
  };
  std::map<std::string, double> got;
  for (const auto& [sample, value] : e.samples)
    if (sample.rfind("vorna_deliveries_total", 0) == 0) got[sample] = value;
  EXPECT_EQ(got, want);
}

TEST_F(EndpointTest, RequestLineShowsEventAndPeer) {
  auto r = deliver("issue_comment", "null");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto got = takeLogs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex(R"(POST /gitea-webhook from 127\.0\.0\.1:\d+ event=issue_comment\n)")))
      << got[0];
  EXPECT_EQ(got[1], "[skip] issue_comment(action=) on  by @ \u2014 no vorna trigger; (no body)\n");
}

TEST_F(EndpointTest, QueuedJobCarriesEventAndTrigger) {
  auto body = issueBody("opened", R"("ping @vorna")");
  auto r = deliver("issues", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  ASSERT_EQ(queue->waiting(), 1u);
  Job job = queue->take()->job();
  EXPECT_EQ(job.EventType, "issues");
  EXPECT_EQ(job.Event.Repository.SSHURL, "git@git.example.test:acme/api.git");
  EXPECT_EQ(job.Trigger.Reason, "mention");
  EXPECT_EQ(job.Trigger.Number, 12);
  EXPECT_EQ(job.Trigger.Body, "ping @vorna");
}

TEST_F(EndpointTest, FullQueueRefusesWith503) {
  auto body = issueBody("opened", R"("ping @vorna")");
  for (size_t i = 0; i < JobQueue::kCapacity; i++) {
    // Spread over items, each below its share.
    auto r = deliver("issues", issueBody("opened", R"("ping @vorna")", "alice",
                                         100 + static_cast<int>(i / JobQueue::kItemCapacity)));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202) << i;
  }
  takeLogs();
  auto r = deliver("issues", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "queue full\n");
  auto got = takeLogs();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "[queue] issues on acme/api#12 \u2014 reason=mention (by @alice)\n");
  EXPECT_EQ(got[2], "[queue] FULL \u2014 dropping issues on acme/api\n");
  EXPECT_EQ(queue->waiting(), JobQueue::kCapacity);
  // Once a worker takes one, there is room for one more.
  (void)queue->take();
  r = deliver("issues", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
}

TEST_F(EndpointTest, OneItemHoldsAtMostItsShareOfTheQueue) {
  const std::string mention = R"("ping @vorna")";
  for (size_t i = 0; i < JobQueue::kItemCapacity; i++)
    ASSERT_EQ(deliver("issues", issueBody("opened", mention, "alice", 12))->status, 202) << i;
  takeLogs();
  auto r = deliver("issues", issueBody("opened", mention, "alice", 12));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "queue full\n");
  auto got = takeLogs();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2],
            "[queue] FULL \u2014 dropping issues on acme/api: 8 jobs already waiting on acme/api#12\n");
  // Every other item is still taken, and a slot on the item comes back when its job leaves.
  EXPECT_EQ(deliver("issues", issueBody("opened", mention, "alice", 13))->status, 202);
  EXPECT_EQ(queue->waiting(), 9u);
  (void)queue->take();
  EXPECT_EQ(deliver("issues", issueBody("opened", mention, "alice", 12))->status, 202);
  EXPECT_EQ(deliver("issues", issueBody("opened", mention, "alice", 12))->status, 503);
}

TEST_F(EndpointTest, OversizedBodyRefusedUnread) {
  Connection c(port);
  ASSERT_TRUE(c.ok());
  // Announce a body over the bound, send only a little of it.
  ASSERT_TRUE(c.send("POST /gitea-webhook HTTP/1.1\r\nHost: x\r\nX-Gitea-Event: issues\r\nContent-Length: " +
                     std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n{\"action\":"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "request body too large\n");
  EXPECT_TRUE(c.waitClosed());
  EXPECT_EQ(queue->waiting(), 0u);
}

TEST_F(EndpointTest, BodyAtTheBoundIsRead) {
  // A valid JSON document of exactly the bound: padded with blanks.
  std::string body = issueBody("opened", R"("quiet")");
  body += std::string(kMaxBodyBytes - body.size(), ' ');
  auto r = deliver("issues", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(EndpointTest, KeepAliveAcrossDeliveries) {
  Connection c(port);
  auto body = issueBody("opened", R"("quiet")");
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(c.send(postRequest(
        "/gitea-webhook", body,
        {{"X-Gitea-Event", "issues"}, {"X-Gitea-Signature", hmacSha256Hex(kSecret, body)}}, false)));
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  // A refusal keeps the connection too.
  ASSERT_TRUE(c.send("GET /gitea-webhook HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
}

TEST_F(EndpointTest, GiteaFixturesWakeTheBot) {
  struct Case {
    const char* file;
    const char* event;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"issues-opened.json", "issues", 202,
       "[queue] issues on acme/api#12 \u2014 reason=mention (by @alice)\n"},
      {"issues-assigned.json", "issues", 202,
       "[queue] issues on acme/api#13 \u2014 reason=assigned (by @alice)\n"},
      {"pull_request-opened.json", "pull_request", 202,
       "[queue] pull_request on acme/api#14 \u2014 reason=mention (by @bob)\n"},
      {"pull_request-review_requested.json", "pull_request", 202,
       "[queue] pull_request on acme/api#14 \u2014 reason=review_requested (by @alice)\n"},
      {"issue_comment-created-pr.json", "issue_comment", 202,
       "[queue] issue_comment on acme/api#15 \u2014 reason=reply_on_vorna_pr (by @alice)\n"},
      {"pull_request_rejected-reviewed.json", "pull_request_rejected", 202,
       "[queue] pull_request_rejected on acme/api#15 \u2014 reason=mention (by @alice)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    takeLogs();
    auto r = deliver(c.event, fixture(c.file));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    auto got = takeLogs();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], c.line);
  }
  struct Want {
    const char* reason;
    std::int64_t number;
    const char* branch;
  };
  const Want wants[] = {{"mention", 12, ""},
                        {"assigned", 13, ""},
                        {"mention", 14, "fix/token-refresh-retry"},
                        {"review_requested", 14, "fix/token-refresh-retry"},
                        {"reply_on_vorna_pr", 15, "vorna/pin-libfoo"},
                        {"mention", 15, "vorna/pin-libfoo"}};
  for (const auto& w : wants) {
    Job job = queue->take()->job();
    EXPECT_EQ(job.Trigger.Reason, w.reason);
    EXPECT_EQ(job.Trigger.Number, w.number);
    EXPECT_EQ(job.Trigger.BranchHint, w.branch);
  }
}

TEST_F(EndpointTest, AllowedUsersDecideWhoMaySummon) {
  stop();
  Config c;
  c.AllowedUsers = {"Alice", "carol"};
  start(c);
  struct Case {
    const char* file;
    const char* event;
    int status;
    const char* line;
  };
  // alice (allowed, in another letter case) triggers every reason; bob is refused.
  const Case cases[] = {
      {"issues-opened.json", "issues", 202,
       "[queue] issues on acme/api#12 \u2014 reason=mention (by @alice)\n"},
      {"issues-assigned.json", "issues", 202,
       "[queue] issues on acme/api#13 \u2014 reason=assigned (by @alice)\n"},
      {"pull_request-review_requested.json", "pull_request", 202,
       "[queue] pull_request on acme/api#14 \u2014 reason=review_requested (by @alice)\n"},
      {"issue_comment-created-pr.json", "issue_comment", 202,
       "[queue] issue_comment on acme/api#15 \u2014 reason=reply_on_vorna_pr (by @alice)\n"},
      {"pull_request_rejected-reviewed.json", "pull_request_rejected", 202,
       "[queue] pull_request_rejected on acme/api#15 \u2014 reason=mention (by @alice)\n"},
      {"pull_request-opened.json", "pull_request", 200,
       "[skip] pull_request(action=opened) on acme/api by @bob \u2014 sender may not summon vorna\n"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.file);
    takeLogs();
    auto r = deliver(cs.event, fixture(cs.file));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.status);
    auto got = takeLogs();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], cs.line);
  }
  // The other reasons refused for someone not on the list.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
      s.replace(p, from.size(), to);
    return s;
  };
  for (const auto& cs : cases) {
    if (cs.status != 202) continue;
    SCOPED_TRACE(std::string("as mallory: ") + cs.file);
    std::string body = replace(fixture(cs.file), "\"login\": \"alice\"", "\"login\": \"mallory\"");
    takeLogs();
    auto r = deliver(cs.event, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto got = takeLogs();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[1].find("by @mallory \u2014 sender may not summon vorna\n"), std::string::npos) << got[1];
  }
  EXPECT_EQ(queue->waiting(), 5u);
}

TEST_F(EndpointTest, PushGateReadsThePermissionsItShows) {
  stop();
  Config c;
  c.RequirePush = true;
  start(c);
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
      s.replace(p, from.size(), to);
    return s;
  };
  const std::string noPush = replace(fixture("issues-opened.json"), "\"push\": true", "\"push\": false");
  struct Case {
    const char* name;
    const char* event;
    std::string body;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"shown able to push", "issues", fixture("issues-opened.json"), 202,
       "[queue] issues on acme/api#12 \u2014 reason=mention (by @alice)\n"},
      {"shown unable to push", "issues", noPush, 200,
       "[skip] issues(action=opened) on acme/api by @alice \u2014 sender may not summon vorna (no push "
       "access)\n"},
      {"a review of someone else's pull request", "pull_request_rejected",
       fixture("pull_request_rejected-reviewed.json"), 200,
       "[skip] pull_request_rejected(action=reviewed) on acme/api by @alice \u2014 sender may not summon "
       "vorna "
       "(the delivery does not show whether the sender can push)\n"},
      {"no trigger: the hint as before", "issues", replace(noPush, "@vorna", "@someone"), 200,
       "[skip] issues(action=opened) on acme/api by @alice \u2014 no vorna trigger; issue="},
      {"permissions of the wrong type", "issues", replace(noPush, "\"push\": false", "\"push\": \"no\""), 400,
       "decode webhook: json: cannot unmarshal string into field repository.permissions.push of type bool\n"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    takeLogs();
    auto r = deliver(cs.event, cs.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.status);
    auto got = takeLogs();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].rfind(cs.line, 0), 0u) << got[1];
  }
  EXPECT_EQ(queue->waiting(), 1u);
}

TEST_F(EndpointTest, WithoutThePushGatePermissionsAreNotRead) {
  // The same delivery that the gate refuses as malformed is an ordinary summons without it.
  std::string body = fixture("issues-opened.json");
  for (size_t p = 0; (p = body.find("\"push\": true", p)) != std::string::npos;)
    body.replace(p, 12, "\"push\": [1]");
  auto r = deliver("issues", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(queue->waiting(), 1u);
}

TEST(Queue, HoldsAtMostCapacityWhileNothingConsumes) {
  JobQueue w;
  LogCapture log;
  Job job;
  job.EventType = "issues";
  job.Event.Repository.FullName = "acme/api";
  for (size_t i = 0; i < JobQueue::kCapacity; i++) {
    job.Trigger.Number = static_cast<std::int64_t>(i);  // each item below its share
    EXPECT_TRUE(w.enqueue(job));
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(w.enqueue(job));
  EXPECT_FALSE(w.enqueue(job));
  const std::vector<std::string> lines = log.take();
  EXPECT_EQ(w.waiting(), JobQueue::kCapacity);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[queue] FULL \u2014 dropping issues on acme/api\n");
}

TEST(Queue, ManyProducersLoseAndDuplicateNothing) {
  JobQueue w;
  constexpr int kProducers = 8, kEach = 2000;
  std::atomic<bool> done{false};
  std::vector<std::vector<std::int64_t>> seen(kProducers);
  std::atomic<int> accepted{0};
  LogCapture quiet(LogCapture::Mode::Drop);  // FULL lines are expected here
  std::thread consumer([&] {
    int taken = 0;
    for (;;) {
      if (done && taken == accepted.load()) break;
      if (w.waiting() == 0) {
        std::this_thread::yield();
        continue;
      }
      Job j = w.take()->job();
      seen[static_cast<size_t>(j.Trigger.Number / kEach)].push_back(j.Trigger.Number % kEach);
      taken++;
    }
  });
  std::vector<std::thread> producers;
  std::vector<std::vector<std::int64_t>> sent(kProducers);
  for (int p = 0; p < kProducers; p++)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; i++) {
        Job j;
        j.Trigger.Number = p * kEach + i;
        while (!w.enqueue(j)) std::this_thread::yield();  // full: try again
        sent[static_cast<size_t>(p)].push_back(i);
        accepted++;
      }
    });
  for (auto& t : producers) t.join();
  done = true;
  consumer.join();
  // Every job exactly once, and each producer's jobs in the order it added them.
  for (int p = 0; p < kProducers; p++)
    EXPECT_EQ(seen[static_cast<size_t>(p)], sent[static_cast<size_t>(p)]) << p;
}

TEST_F(EndpointTest, MethodNotAllowedNamesTheOneAllowed) {
  auto r = httpExchange(port, "GET /gitea-webhook HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("allow"), "POST");
}

TEST_F(EndpointTest, AllowedUsersCompareAsAsciiWithoutCase) {
  stop();
  Config c;
  c.AllowedUsers = {"kate", "sam"};
  start(c);
  const std::string mention = R"("@vorna please look")";
  struct Case {
    const char* sender;
    int status;
  };
  const Case cases[] = {
      {"KATE", 202},       {"Sam", 202}, {"\u212Aate", 200},  // Kelvin sign, which Unicode folds to k
      {"\u017Fam", 200},                                      // long s, which Unicode folds to s
      {"kate\u0131", 200},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.sender);
    takeLogs();
    auto r = deliver("issues", issueBody("opened", mention, cs.sender));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.status);
    auto got = takeLogs();
    ASSERT_EQ(got.size(), 2u);
    if (cs.status == 200) {
      EXPECT_NE(got[1].find("sender may not summon vorna"), std::string::npos) << got[1];
    }
  }
}

TEST_F(EndpointTest, LogLinesEscapeWhatRequestsAndDeliveriesCarry) {
  // Before any check: the event header escaped and cut at 100 bytes.
  const std::string event = "is\tsues\xc2\x85" + std::string(200, 'x');
  auto r = httpExchange(port, postRequest("/gitea-webhook", "{}", {{"X-Gitea-Event", event}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  auto got = takeLogs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex(R"(POST /gitea-webhook from 127\.0\.0\.1:\d+ event=)" +
                         std::string(R"(is\\tsues\\u0085)") + std::string(86, 'x') + "\u2026\n")))
      << got[0];

  // Signed: the action, repository and login escaped.
  const std::string skipped =
      R"({"action":"edited\r\n","repository":{"full_name":"acme/api\n2025/01/01 00:00:00 [queue] forged"},)"
      R"("sender":{"login":"mal\u001b[2Klory"}})";
  r = deliver("issues", skipped);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  got = takeLogs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1],
            "[skip] issues(action=edited\\r\\n) on acme/api\\n2025/01/01 00:00:00 [queue] forged by "
            "@mal\\x1b[2Klory \u2014 no vorna trigger; (no body)\n");

  const std::string queued = R"({"action":"opened","issue":{"number":12,"body":"@vorna look"},)"
                             R"("repository":{"full_name":"acme/\u202eipa"},"sender":{"login":"alice"}})";
  r = deliver("issues", queued);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  got = takeLogs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "[queue] issues on acme/\\u202eipa#12 \u2014 reason=mention (by @alice)\n");

  // The queue's own line when it is full.
  fillWithOthers(*queue, JobQueue::kCapacity);
  Job job;
  job.EventType = "issues\n";
  job.Event.Repository.FullName = "acme/api\r";
  EXPECT_FALSE(queue->enqueue(std::move(job)));
  got = takeLogs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "[queue] FULL \u2014 dropping issues\\n on acme/api\\r\n");
}

// The deepest JSON a delivery may hold, validated and decoded on a
// connection thread's stack.
TEST_F(EndpointTest, DeepestNestingFitsAConnectionThread) {
  const std::string body = R"({"action":"opened","x":)" + std::string(9999, '[') + std::string(9999, ']') +
                           R"(,"sender":{"login":"a"}})";
  auto r = deliver("issues", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto got = takeLogs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "[skip] issues(action=opened) on  by @a \u2014 no vorna trigger; (no body)\n");
}

TEST_F(EndpointTest, FeedbackAcknowledgesWhatSummoned) {
  FakeGitea gitea;
  ASSERT_TRUE(gitea.ok()) << gitea.error();
  Feedback feedback(api(gitea));
  stop();
  start(Config{}, IntakeServices{.feedback = &feedback});
  struct Case {
    std::string event;
    std::string fixture;
    std::string target;  // the reaction's; empty: no call
  };
  const Case cases[] = {
      {"issue_comment", "issue_comment-created-pr.json",
       "/api/v1/repos/acme/api/issues/comments/1004/reactions"},
      {"issues", "issues-opened.json", "/api/v1/repos/acme/api/issues/12/reactions"},
      {"issues", "issues-assigned.json", "/api/v1/repos/acme/api/issues/13/reactions"},
      {"pull_request", "pull_request-review_requested.json", "/api/v1/repos/acme/api/issues/14/reactions"},
      {"pull_request_rejected", "pull_request_rejected-reviewed.json",
       "/api/v1/repos/acme/api/issues/15/reactions"},
      {"issues", "", ""},  // skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const size_t before = gitea.requests().size();
    auto r =
        deliver(c.event, c.fixture.empty() ? issueBody("opened", R"("no mention")") : fixture(c.fixture));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.target.empty() ? 200 : 202);
    feedback.drain();
    auto reqs = gitea.requests();
    ASSERT_EQ(reqs.size(), before + (c.target.empty() ? 0 : 1));
    if (c.target.empty()) continue;
    EXPECT_EQ(reqs.back().Method, "POST");
    EXPECT_EQ(reqs.back().Target, c.target);
    EXPECT_EQ(reqs.back().json(), boost::json::parse(R"({"content":"eyes"})"));
  }
  stop();  // the routes go before the feedback they point to
}

TEST_F(EndpointTest, FeedbackOnAFullItemIsTheBusyComment) {
  FakeGitea gitea;
  ASSERT_TRUE(gitea.ok()) << gitea.error();
  Feedback feedback(api(gitea));
  stop();
  start(Config{}, IntakeServices{.feedback = &feedback});
  auto body = issueBody("opened", R"("ping @vorna")");
  for (size_t i = 0; i < JobQueue::kItemCapacity; i++) ASSERT_EQ(deliver("issues", body)->status, 202) << i;
  ASSERT_EQ(deliver("issues", body)->status, 503);
  feedback.drain();
  std::vector<RecordedRequest> comments;
  for (const auto& req : gitea.requests())
    if (req.Target.ends_with("/comments")) comments.push_back(req);
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].Target, "/api/v1/repos/acme/api/issues/12/comments");
  EXPECT_EQ(comments[0].json().at("body").as_string(), busyCommentText(8));
  stop();
}

TEST_F(EndpointTest, FeedbackOnAFullQueueIsOneBusyComment) {
  FakeGitea gitea;
  ASSERT_TRUE(gitea.ok()) << gitea.error();
  Feedback feedback(api(gitea));
  stop();
  start(Config{}, IntakeServices{.feedback = &feedback});
  auto body = issueBody("opened", R"("ping @vorna")");
  ASSERT_EQ(deliver("issues", body)->status, 202);
  fillWithOthers(*queue, JobQueue::kCapacity);
  for (int i = 0; i < 2; i++) ASSERT_EQ(deliver("issues", body)->status, 503) << i;
  feedback.drain();
  std::vector<RecordedRequest> comments;
  for (const auto& req : gitea.requests())
    if (req.Target.ends_with("/comments")) comments.push_back(req);
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].Target, "/api/v1/repos/acme/api/issues/12/comments");
  EXPECT_EQ(comments[0].json().at("body").as_string(), busyCommentText(JobQueue::kCapacity));
  EXPECT_TRUE(
      log->has("[feedback] busy comment on acme/api#12: skipped, one was posted less than an hour ago"));
  stop();
}
