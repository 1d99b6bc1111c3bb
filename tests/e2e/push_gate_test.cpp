// The push gate through the real binary: each of the three refusals answered
// 200 with its skip line and no job, and a sender the delivery shows able to
// push taken the whole road to the agent.
#include <gtest/gtest.h>

#include "fake_agent.h"
#include "git_server.h"
#include "support.h"
#include "webhook/endpoint.h"

using namespace testing_support;

namespace {

// Shared by baseEnv, which hands it to the service, and deliver, which signs with it, so the
// signatures match.
const std::string kSecret = "e2e-secret";

std::string fixture(const std::string& name) {
  return readFile(std::string(VORNA_FIXTURES_DIR) + "/gitea/" + name);
}

// Moving p past the inserted text keeps a replacement that contains `from` from being matched
// again: `"push": true` becomes 13 characters and the search resumes after them. `from` must not
// be empty, since an empty string matches at every position and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

// Signs exactly the bytes it posts, so the fixture must be edited before the call. A failed
// exchange gives -1, which fails the caller's comparison with 200 or 202.
int deliver(int port, const std::string& event, const std::string& body) {
  auto r = httpExchange(
      port, postRequest("/gitea-webhook", body,
                        {{"X-Gitea-Event", event}, {"X-Gitea-Signature", hmacSha256Hex(kSecret, body)}}));
  return r ? r->status : -1;
}

std::map<std::string, std::string> baseEnv(int port) {
  return {{"VORNA_WEBHOOK_SECRET", kSecret}, {"VORNA_LISTEN", "127.0.0.1:" + std::to_string(port)}};
}

}  // namespace

TEST(PushGateE2E, EachRefusalHasItsSkipLine) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* event;
    std::string body;
    std::string line;
  };
  // The reason at the end of each line tells the refusals apart: no push access, push access not
  // shown, and no reason at all when the list of users refuses.
  const Case cases[] = {
      {"shown unable to push",
       {{"VORNA_REQUIRE_PUSH", "true"}},
       "issue_comment",
       replaceAll(fixture("issue_comment-created-pr.json"), "\"push\": true", "\"push\": false"),
       "[skip] issue_comment(action=created) on acme/api by @alice \u2014 sender may not summon vorna (no "
       "push "
       "access)\n"},
      {"a review of someone else's pull request",
       {{"VORNA_REQUIRE_PUSH", "true"}},
       "pull_request_rejected",
       fixture("pull_request_rejected-reviewed.json"),
       "[skip] pull_request_rejected(action=reviewed) on acme/api by @alice \u2014 sender may not summon "
       "vorna "
       "(the delivery does not show whether the sender can push)\n"},
      {"able to push, but not on the list",
       {{"VORNA_REQUIRE_PUSH", "yes"}, {"VORNA_ALLOWED_USERS", "bob"}},
       "issues",
       fixture("issues-opened.json"),
       "[skip] issues(action=opened) on acme/api by @alice \u2014 sender may not summon vorna\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    auto env = baseEnv(port);
    // insert keeps a key that is already there, so a case can add settings but not replace those
    // of baseEnv.
    env.insert(c.env.begin(), c.env.end());
    BotProcess bot(env);
    ASSERT_TRUE(bot.waitForLog("summons need push access (VORNA_REQUIRE_PUSH)\n")) << bot.log();
    // The first two cases leave the list unset, and still no warning is expected, because the push
    // requirement is on.
    EXPECT_EQ(bot.log().find("warning: VORNA_ALLOWED_USERS is not set"), std::string::npos) << bot.log();
    EXPECT_EQ(deliver(port, c.event, c.body), 200);
    ASSERT_TRUE(bot.waitForLog(c.line)) << bot.log();
    // Looked for only after the skip line has appeared, when the delivery has already been
    // decided.
    EXPECT_EQ(bot.log().find("[queue]"), std::string::npos) << bot.log();
  }
}

TEST(PushGateE2E, ShownAbleToPushRunsTheJob) {
  e2e::GitServer git;
  ASSERT_TRUE(git.ok()) << git.error();
  ASSERT_TRUE(git.createRepo("acme/api")) << git.error();
  e2e::FakeAgent agent;
  ASSERT_TRUE(agent.ok());
  TempDir ws;
  const int port = freePort();
  auto env = agent.env("ok");
  // Assignment, unlike insert, lets baseEnv win over a key the agent's environment also sets.
  for (auto& [k, v] : baseEnv(port)) env[k] = v;
  env["VORNA_REQUIRE_PUSH"] = "TRUE";
  env["VORNA_WORKSPACE"] = ws.path;
  // Git runs this command for ssh, so the clone reaches the test's own server; the fixture's
  // repository URL is swapped for that server's below.
  env["GIT_SSH_COMMAND"] = git.sshCommand();
  BotProcess bot(env);
  ASSERT_TRUE(bot.waitForLog("summons need push access (VORNA_REQUIRE_PUSH)\n")) << bot.log();
  // A new issue: its author, the sender, can push.
  const std::string body =
      replaceAll(fixture("issues-opened.json"), "git@git.example.test:acme/api.git", git.repoURL("acme/api"));
  ASSERT_EQ(deliver(port, "issues", body), 202) << bot.log();
  ASSERT_TRUE(bot.waitForLog("[queue] issues on acme/api#12 \u2014 reason=mention (by @alice)\n"))
      << bot.log();
  ASSERT_TRUE(bot.waitForLog("[job acme/api#12] done in", std::chrono::seconds(60))) << bot.log();
  EXPECT_EQ(agent.runs().size(), 1u);
}
