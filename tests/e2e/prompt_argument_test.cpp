// The prompt reaches the agent whole as one argument, through the real binary:
// a NUL in a comment does not end it early, and a comment longer than an
// argument may be is cut so that the agent still starts.
#include <gtest/gtest.h>

#include "delivery.h"
#include "fake_agent.h"
#include "git_server.h"
#include "jobs/prompt.h"
#include "repo_fixture.h"
#include "support.h"

using namespace testing_support;

class PromptArgument : public e2e::RepoFixture {};

TEST_F(PromptArgument, CommentWithNulAnd200KBReachesTheAgentWhole) {
  const std::string secret = "e2e-secret";
  const int port = freePort();
  BotProcess bot(serviceEnv("ok", secret, port, ws.path));
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();

  const std::string comment = std::string("@vorna before\0after ", 20) + std::string(200 * 1024, 'y');
  ASSERT_EQ(e2e::deliverSigned(port, secret, "issue_comment",
                               e2e::issueCommentDelivery(git.repoURL("acme/api"), 9, comment)),
            202);
  ASSERT_TRUE(bot.waitForLog("[job acme/api#9] done in", std::chrono::seconds(60))) << bot.log();

  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  // Recorded NUL-separated: a NUL inside would split one. The last two: --setting-sources user.
  ASSERT_EQ(runs[0].args.size(), 6u);
  const std::string& prompt = runs[0].args[1];
  EXPECT_LT(prompt.size(), kMaxArgumentBytes);
  EXPECT_NE(prompt.find("@vorna before\uFFFDafter yyy"), std::string::npos);
  EXPECT_NE(prompt.find("[The rest of this text was cut: it is too long for this prompt.] Read it whole at "
                        "https://git.example.test/acme/api/issues/9#c1\n```\n"),
            std::string::npos);
  const std::string tail =
      "- Be terse. No preamble.\n\n"
      "Respond to the event now.\n";
  ASSERT_GE(prompt.size(), tail.size());
  EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);
  EXPECT_NE(prompt.find("\n# Constraints\n"), std::string::npos);
}
