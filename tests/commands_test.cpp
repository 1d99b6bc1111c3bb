/*
 * Checks how a Gitea comment becomes a stop, cancel or retry command, at two levels. The first
 * test gives commandOf a ready-made event and looks at the parsing alone. The second sends signed
 * JSON through judgeDelivery, where the same parsing meets the list of allowed senders, the switch
 * for commands and the summons rules that apply when no command is found.
 */
#include "webhook/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/config.h"
#include "webhook/intake.h"

namespace {

GiteaEvent comment(const std::string& action, const std::string& body, const std::string& sender = "alice",
                   bool onVornasPR = false) {
  GiteaEvent ev;
  ev.Action = action;
  ev.Sender.Login = sender;
  ev.Repository.FullName = "acme/api";
  ev.Issue.emplace();
  ev.Issue->Number = 12;
  ev.Issue->User.Login = onVornasPR ? "vorna" : "alice";
  if (onVornasPR) ev.Issue->PullRequest.emplace();
  ev.Comment.emplace();
  ev.Comment->ID = 345;
  ev.Comment->Body = body;
  return ev;
}

}  // namespace

TEST(CommandOf, TheFirstLineAloneAndExactly) {
  struct Case {
    std::string action, body, sender;
    std::string word;  // empty: not a command
  };
  // Blanks around the words, a tab between them, a CR at the line's end and letter case do not
  // matter, but a further word or even a full stop does. So "  @vorna\tcancel  \r\nbecause it went
  // astray" gives "cancel", and the second line is not looked at.
  const std::vector<Case> cases = {
      {"created", "@vorna stop", "alice", "stop"},
      {"created", "@VORNA Stop", "alice", "stop"},
      {"created", "  @vorna\tcancel  \r\nbecause it went astray", "alice", "cancel"},
      {"created", "@vorna   RETRY", "alice", "retry"},
      {"created", "@vorna stop now", "alice", ""},
      {"created", "@vorna stop.", "alice", ""},
      {"created", "@vornastop", "alice", ""},
      {"created", "please @vorna stop", "alice", ""},
      {"created", "hello\n@vorna stop", "alice", ""},
      {"created", "@vorna", "alice", ""},
      {"created", "@vorna restart", "alice", ""},
      {"edited", "@vorna stop", "alice", ""},
      {"created", "@vorna stop", "vorna", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " (" + c.action + " by " + c.sender + ")");
    const std::optional<Command> got = commandOf(EventKind::Comment, comment(c.action, c.body, c.sender));
    ASSERT_EQ(got.has_value(), !c.word.empty());
    // After the assertion above, an empty result can only be a row that wants no command.
    if (!got) continue;
    EXPECT_EQ(got->Word, c.word);
    // "cancel" shares the Stop kind with "stop"; Word still tells which of the two was written, in
    // lower case.
    EXPECT_EQ(got->Kind, c.word == "retry" ? CommandKind::Retry : CommandKind::Stop);
    EXPECT_EQ(got->Repo, "acme/api");
    EXPECT_EQ(got->Number, 12);
    EXPECT_EQ(got->CommentID, 345);
  }
  EXPECT_FALSE(commandOf(EventKind::Issue, comment("created", "@vorna stop")));
}

TEST(CommandOf, DecidedBeforeTheSummonsRulesUnlessSwitchedOff) {
  const std::string body = R"({"action":"created","issue":{"number":3,"user":{"login":"vorna"},)"
                           R"("pull_request":{"html_url":"x"}},"comment":{"id":9,"body":"@vorna stop"},)"
                           R"("repository":{"full_name":"acme/api"},"sender":{"login":"alice"}})";
  Config cfg;
  cfg.WebhookSecret = "s";
  // The signature covers the exact bytes of the body and uses the same key as cfg.WebhookSecret,
  // so a change to either has to be made before this line.
  const std::string signature = hmacSha256Hex("s", body);
  Judgement on = judgeDelivery(cfg, "issue_comment", body, signature);
  ASSERT_TRUE(on.command);
  EXPECT_FALSE(on.trigger) << "a command on vorna's pull request is not also a reply or a mention";
  EXPECT_FALSE(on.summons());
  EXPECT_FALSE(on.refusal);

  cfg.AllowedUsers = {"bob"};
  Judgement refused = judgeDelivery(cfg, "issue_comment", body, signature);
  // A refusal does not erase the command: both are set.
  ASSERT_TRUE(refused.command);
  EXPECT_EQ(refused.refusal.value_or(""), "sender may not summon vorna");

  // With the list empty again alice is not refused, so the last call differs from the first in the
  // switch alone.
  cfg.AllowedUsers.clear();
  cfg.Commands = false;
  Judgement off = judgeDelivery(cfg, "issue_comment", body, signature);
  EXPECT_FALSE(off.command);
  ASSERT_TRUE(off.trigger);
  EXPECT_EQ(off.trigger->Reason, "mention");
}
