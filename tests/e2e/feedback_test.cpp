// Feedback on Gitea through the real binary: the reactions, the failure and
// busy comments, the echo of vorna's own comment, and a Gitea that hangs or
// refuses, against the fake Gitea (HTTP, or HTTPS trusted through
// VORNA_GITEA_CA_FILE), a real sshd and the fake agent.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "child_process.h"
#include "delivery.h"
#include "fake_agent.h"
#include "fake_gitea.h"
#include "git_server.h"
#include "jobs/job_queue.h"
#include "repo_fixture.h"
#include "support.h"

using namespace testing_support;
namespace json = boost::json;

namespace {

const std::string kSecret = "e2e-feedback-secret";
const std::string kToken = "e2e-t0ken-5c1f9a";
constexpr std::chrono::seconds kJobWait{60};

json::object repository(const std::string& sshURL) {
  return {{"full_name", "acme/api"}, {"name", "api"}, {"default_branch", "main"}, {"ssh_url", sshURL}};
}

// A new issue mentioning vorna.
std::string issueOpened(const std::string& sshURL, int number) {
  const std::string url = "https://git.example.test/acme/api/issues/" + std::to_string(number);
  return json::serialize(json::object{{"action", "opened"},
                                      {"issue",
                                       {{"number", number},
                                        {"body", "@vorna please look"},
                                        {"user", {{"login", "alice"}}},
                                        {"html_url", url}}},
                                      {"repository", repository(sshURL)},
                                      {"sender", {{"login", "alice"}}}});
}

// A comment by vorna on a pull request vorna opened: Gitea's delivery of
// vorna's own comment there, which by the reply rule alone would summon it.
std::string vornasOwnComment(int number, std::int64_t commentId, const std::string& body) {
  const std::string url = "https://git.example.test/acme/api/pulls/" + std::to_string(number);
  return json::serialize(json::object{{"action", "created"},
                                      {"issue",
                                       {{"number", number},
                                        {"body", "a fix"},
                                        {"user", {{"login", "vorna"}}},
                                        {"html_url", url},
                                        {"pull_request", {{"html_url", url}}}}},
                                      {"comment",
                                       {{"id", commentId},
                                        {"body", body},
                                        {"user", {{"login", "vorna"}}},
                                        {"html_url", url + "#issuecomment-" + std::to_string(commentId)}}},
                                      {"repository", repository("")},
                                      {"sender", {{"login", "vorna"}}}});
}

class FeedbackE2E : public e2e::RepoFixture {
 protected:
  // The fake Gitea must be made (and scripted) before.
  void start(const std::string& mode, std::map<std::string, std::string> extra = {},
             const std::string& cwd = "") {
    port = freePort();
    std::map<std::string, std::string> env = serviceEnv(mode, kSecret, port, ws.path + "/root");
    env["VORNA_GITEA_URL"] = gitea->url();
    env["VORNA_GITEA_TOKEN"] = kToken;
    // These tests are of the comments without a tracking comment (tracking_test.cpp has those with it).
    env["VORNA_PROGRESS_COMMENT"] = "false";
    if (!gitea->caFile().empty()) env["VORNA_GITEA_CA_FILE"] = gitea->caFile();
    for (auto& [k, v] : extra) env[k] = v;
    bot = std::make_unique<BotProcess>(env, cwd);
    ASSERT_TRUE(bot->waitForLog("vorna-bot listening on")) << bot->log();
  }

  // Whatever the test did, the token showed neither in the log nor to an agent.
  void TearDown() override {
    if (!bot) return;
    EXPECT_EQ(bot->log().find(kToken), std::string::npos) << bot->log();
    for (const auto& run : agent.runs()) {
      EXPECT_EQ(run.env.count("VORNA_GITEA_TOKEN"), 0u);
      EXPECT_EQ(readFile(run.dir + "/env").find(kToken), std::string::npos);
    }
  }

  int deliver(const std::string& event, const std::string& body) {
    return e2e::deliverSigned(port, kSecret, event, body);
  }

  bool waitLog(const std::string& needle, std::chrono::seconds t = kJobWait) {
    return bot->waitForLog(needle, t);
  }

  // With the fake Gitea hanging on every call, or refusing connections.
  void expectNothingDelayed(bool hang);

  std::vector<RecordedRequest> requestsTo(const std::string& target) const {
    std::vector<RecordedRequest> out;
    for (auto& r : gitea->requests())
      if (r.Target == target) out.push_back(r);
    return out;
  }

  std::unique_ptr<FakeGitea> gitea = std::make_unique<FakeGitea>();
  int port = 0;
  std::unique_ptr<BotProcess> bot;  // last: stopped before what it talks to
};

}  // namespace

TEST_F(FeedbackE2E, CommentSummonsGetsTheReactionOnTheCommentOverTls) {
  gitea = std::make_unique<FakeGitea>(FakeGitea::Tls::On);
  ASSERT_TRUE(gitea->ok()) << gitea->error();
  start("ok");
  ASSERT_TRUE(waitLog("[feedback] token check GET /api/v1/user: 200, the token belongs to vorna\n"))
      << bot->log();
  EXPECT_NE(bot->log().find("feedback on Gitea is on: " + gitea->url() + " (trusting the CAs in " +
                            gitea->caFile() + ")\n"),
            std::string::npos)
      << bot->log();

  ASSERT_EQ(deliver("issue_comment", e2e::issueCommentDelivery(git.repoURL("acme/api"), 12, "@vorna go")),
            202);
  ASSERT_TRUE(waitLog("[feedback] reaction eyes on acme/api#12 comment 1: 201\n")) << bot->log();
  ASSERT_TRUE(waitLog("[job acme/api#12] done in")) << bot->log();

  auto reactions = requestsTo("/api/v1/repos/acme/api/issues/comments/1/reactions");
  ASSERT_EQ(reactions.size(), 1u);
  const RecordedRequest& r = reactions[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.json(), json::parse(R"({"content":"eyes"})"));
  EXPECT_EQ(r.header("authorization"), "token " + kToken);
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_TRUE(r.header("user-agent").value_or("").starts_with("vorna-bot/"));
  EXPECT_EQ(requestsTo("/api/v1/user").size(), 1u);
  EXPECT_EQ(gitea->requests().size(), 2u) << "nothing but the token check and the reaction";
  // Wiped in the block the service started with, too.
  EXPECT_EQ(readFile("/proc/" + std::to_string(bot->pid()) + "/environ").find(kToken), std::string::npos);
}

TEST_F(FeedbackE2E, IssueSummonsGetsTheReactionOnTheIssue) {
  start("ok");
  ASSERT_EQ(deliver("issues", issueOpened(git.repoURL("acme/api"), 7)), 202);
  ASSERT_TRUE(waitLog("[feedback] reaction eyes on acme/api#7: 201\n")) << bot->log();
  auto reactions = requestsTo("/api/v1/repos/acme/api/issues/7/reactions");
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0].json(), json::parse(R"({"content":"eyes"})"));
  ASSERT_TRUE(waitLog("[job acme/api#7] done in")) << bot->log();
}

TEST_F(FeedbackE2E, FailingAgentGetsOneCommentWhoseEchoIsSkipped) {
  start("fail");
  ASSERT_EQ(deliver("issue_comment", e2e::issueCommentDelivery(git.repoURL("acme/api"), 12, "@vorna go")),
            202);
  ASSERT_TRUE(waitLog("[job acme/api#12] FAILED after")) << bot->log();
  ASSERT_TRUE(waitLog("[feedback] failure comment on acme/api#12: 201\n")) << bot->log();
  auto comments = requestsTo("/api/v1/repos/acme/api/issues/12/comments");
  ASSERT_EQ(comments.size(), 1u);
  const std::string body(comments[0].json().at("body").as_string());
  EXPECT_TRUE(body.starts_with("vorna could not finish the job (it ran for ")) << body;
  EXPECT_NE(body.find("\n```\nclaude: exit status 1\n```\n"), std::string::npos) << body;

  // Gitea delivers the comment back, as vorna's, on a pull request vorna
  // opened: it summons no one.
  ASSERT_EQ(deliver("issue_comment", vornasOwnComment(12, 1000, body)), 200);
  ASSERT_TRUE(waitLog("[skip] issue_comment(action=created) on acme/api by @vorna \u2014 no vorna trigger; "))
      << bot->log();
  EXPECT_EQ(occurrences(bot->log(), "] starting (event="), 1u) << bot->log();
  EXPECT_TRUE(requestsTo("/api/v1/repos/acme/api/issues/comments/1000/reactions").empty());
}

TEST_F(FeedbackE2E, CloneFailureCommentHidesTheWorkspace) {
  // A relative workspace root: git names the clone's absolute path.
  TempDir cwd;
  start("ok", {{"VORNA_WORKSPACE", "ws"}}, cwd.path);
  ASSERT_EQ(deliver("issue_comment", e2e::issueCommentDelivery(git.repoURL("acme/missing"), 12, "@vorna go")),
            202);
  ASSERT_TRUE(waitLog("[feedback] failure comment on acme/api#12: 201\n")) << bot->log();
  ASSERT_NE(bot->log().find(cwd.path + "/ws/vorna-"), std::string::npos) << "the log names the path";
  auto comments = requestsTo("/api/v1/repos/acme/api/issues/12/comments");
  ASSERT_EQ(comments.size(), 1u);
  const std::string body(comments[0].json().at("body").as_string());
  EXPECT_NE(
      body.find("clone: git clone " + git.repoURL("acme/missing") + " <workspace>/repo: exit status 128\n"),
      std::string::npos)
      << body;
  EXPECT_EQ(body.find(cwd.path), std::string::npos) << body;
  EXPECT_EQ(body.find("ws/vorna-"), std::string::npos) << body;
}

TEST_F(FeedbackE2E, FullQueueGetsTheBusyCommentOnce) {
  start("wait-release");
  ASSERT_EQ(deliver("issue_comment", e2e::issueCommentDelivery(git.repoURL("acme/api"), 12, "@vorna go")),
            202);
  ASSERT_TRUE(agent.waitForRuns(1)) << bot->log();
  // The worker is held; fill the queue (without an ssh_url each job ends at once later),
  // each item below its share.
  for (size_t i = 0; i < JobQueue::kCapacity; i++)
    ASSERT_EQ(
        deliver("issue_comment", e2e::issueCommentDelivery(
                                     "", 100 + static_cast<int>(i / JobQueue::kItemCapacity), "@vorna go")),
        202)
        << i;
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(deliver("issue_comment", e2e::issueCommentDelivery("", 30, "@vorna go")), 503) << i;
  ASSERT_TRUE(waitLog("[feedback] busy comment on acme/api#30: 201\n")) << bot->log();
  ASSERT_TRUE(
      waitLog("[feedback] busy comment on acme/api#30: skipped, one was posted less than an hour ago\n"))
      << bot->log();
  auto comments = requestsTo("/api/v1/repos/acme/api/issues/30/comments");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_NE(std::string(comments[0].json().at("body").as_string()).find("128 jobs are waiting"),
            std::string::npos);
  // The refused summonses got no reaction.
  EXPECT_TRUE(requestsTo("/api/v1/repos/acme/api/issues/30/reactions").empty());
  testing_support::writeFile(agent.runs()[0].dir + "/release", "");
  ASSERT_TRUE(waitLog("[job acme/api#12] done in")) << bot->log();
}

// No call to Gitea holds up an answer or a job: with every call hanging, or
// every connection refused, the deliveries are answered and the jobs run to
// their end; the calls end in warnings.
void FeedbackE2E::expectNothingDelayed(bool hang) {
  ASSERT_TRUE(gitea->ok()) << gitea->error();
  if (hang) {
    gitea->setHandler([](const RecordedRequest&) { return FakeAnswer::hang(); });
  } else {
    gitea->close();
  }
  start("fail");
  for (int n : {12, 13})
    ASSERT_EQ(deliver("issue_comment", e2e::issueCommentDelivery(git.repoURL("acme/api"), n, "@vorna go")),
              202);
  ASSERT_TRUE(waitLog("[job acme/api#13] FAILED after")) << bot->log();
  if (hang) {
    // Both jobs ended while the first call, the token check, still hangs.
    EXPECT_EQ(gitea->requests().size(), 1u);
    EXPECT_EQ(bot->log().find("[feedback]"), std::string::npos) << bot->log();
    // Gone: the hanging call breaks, and every later one is refused.
    gitea->close();
  }
  ASSERT_TRUE(waitLog("warning: [feedback] token check GET /api/v1/user: ")) << bot->log();
  ASSERT_TRUE(waitLog("warning: [feedback] reaction eyes on acme/api#12 comment 1: connection failed: "))
      << bot->log();
}

TEST_F(FeedbackE2E, HangingGiteaDelaysNothing) {
  expectNothingDelayed(true);
}

TEST_F(FeedbackE2E, RefusingGiteaDelaysNothing) {
  expectNothingDelayed(false);
}
