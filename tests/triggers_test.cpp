#include "webhook/triggers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gitea/json_validity.h"
#include "support.h"

namespace {

std::string describe(const std::optional<Trigger>& t) {
  if (!t) return "no trigger";
  return t->Reason + " source=" + t->Source + " #" + std::to_string(t->Number) +
         (t->IsPR ? " pr" : " issue") + " branch=" + t->BranchHint + " url=" + t->HTMLURL +
         " body=" + t->Body;
}

}  // namespace

// ---------------------------------------------------------------------------
// Identity and mentions

TEST(IsVorna, Cases) {
  struct Case {
    std::string login, username;
    bool bot;
  };
  const std::vector<Case> cases = {
      {"vorna", "", true},   {"VORNA", "", true},      {"Vorna", "x", true},  {"", "vorna", true},
      {"", "VoRnA", true},   {"alice", "vorna", true}, {"alice", "", false},  {"", "", false},
      {"vorna2", "", false}, {"vorn", "", false},      {" vorna", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isVorna(User{c.login, c.username, 0}), c.bot) << c.login << " / " << c.username;
  }
}

TEST(MentionsVorna, Cases) {
  struct Case {
    std::string text;
    bool mention;
  };
  const std::vector<Case> cases = {
      {"ping @vorna", true},
      {"abc@vorna", false},
      {"@vorna_bot", false},
      {"(@VORNA)", true},
      {"@vorna-bot", true},
      {"@vorna", true},
      {"@Vorna, please look", true},
      {"x\n@vorna", true},
      {"\t@vorna", true},
      {"1@vorna", false},
      {"_@vorna", false},
      {"\xc5\xbf@vorna", false},      // U+017F folds into [a-z]
      {"\xe2\x84\xaa@vorna", false},  // U+212A too
      {"\xc3\xa9@vorna", true},       // other non-ASCII letters do not
      {"@vorna\xc3\xa9", true},       // the boundary after the name is ASCII
      {"@vornax", false},
      {"@vorn", false},
      {"vorna", false},
      {"", false},
      {"me@vorna.dev", false},
      {"abc@vorna @vorna", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mentionsVorna(c.text), c.mention) << c.text;
  }
}

TEST(ShouldFireOnBody, Cases) {
  const auto changed = [](std::optional<std::string> from) {
    Changes c;
    if (from) c.Body = ChangedString{*from};
    return std::optional<Changes>(c);
  };
  struct Case {
    std::string action, body;
    std::optional<Changes> changes;
    bool fire;
  };
  const std::vector<Case> cases = {
      {"opened", "ping @vorna", std::nullopt, true},
      {"created", "@vorna", changed("@vorna"), true},  // only edits look at the old body
      {"opened", "no mention", std::nullopt, false},
      {"edited", "now @vorna", changed("before"), true},
      {"edited", "still @vorna", changed("was @vorna"), false},
      {"edited", "now @vorna", changed(std::nullopt), false},  // only the title changed
      {"edited", "now @vorna", std::nullopt, false},
      {"edited", "no mention", changed("was @vorna"), false},
      {"Edited", "now @vorna", changed("was @vorna"), true},  // not exactly "edited"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldFireOnBody(c.action, c.body, c.changes), c.fire) << c.action << " " << c.body;
  }
}

// ---------------------------------------------------------------------------
// Trigger decisions

namespace {

const char* const kIssueURL = "https://h/acme/api/issues/12";
const char* const kPRURL = "https://h/acme/api/pulls/14";
const char* const kCommentURL = "https://h/acme/api/issues/12#issuecomment-7";

// A delivery from alice on acme/api; `rest` adds members.
std::string delivery(const std::string& action, const std::string& rest) {
  return R"({"action":")" + action +
         R"(","sender":{"login":"alice","id":5},"repository":{"full_name":"acme/api"})" +
         (rest.empty() ? "" : "," + rest) + "}";
}

std::string issue(const std::string& body, const std::string& more = "") {
  return R"("issue":{"number":12,"body":")" + body + R"(","html_url":")" + kIssueURL +
         R"(","user":{"login":"alice"})" + more + "}";
}

std::string pull(const std::string& body, const std::string& more = "") {
  return R"("pull_request":{"number":14,"body":")" + body + R"(","html_url":")" + kPRURL +
         R"(","head":{"ref":"fix/x"},"base":{"ref":"main"})" + more + "}";
}

std::string comment(const std::string& body) {
  return R"("comment":{"id":7,"body":")" + body + R"(","html_url":")" + kCommentURL + R"("})";
}

Trigger want(const char* reason, const char* source, const std::string& body, std::int64_t number, bool isPR,
             const char* branch, const char* url) {
  return Trigger{reason, source, body, number, isPR, branch, url};
}

struct TriggerCase {
  const char* name;
  std::string eventType;
  std::string body;
  std::optional<Trigger> trigger;
};

void runTriggerCases(const std::vector<TriggerCase>& cases) {
  for (const TriggerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Decision> d = decideTrigger(c.eventType, c.body);
    ASSERT_TRUE(d.ok()) << d.error().message;  // the event, also when nothing triggers
    EXPECT_EQ(describe(d->trigger), describe(c.trigger));
  }
}

const std::optional<Trigger> none;

}  // namespace

TEST(decideTrigger, Issues) {
  const Trigger mention = want("mention", "issue", "ping @vorna", 12, false, "", kIssueURL);
  runTriggerCases({
      {"opened with a mention", "issues", delivery("opened", issue("ping @vorna")), mention},
      {"opened, letter before", "issues", delivery("opened", issue("abc@vorna")), none},
      {"opened, underscore after", "issues", delivery("opened", issue("@vorna_bot")), none},
      {"opened, in parentheses", "issues", delivery("opened", issue("(@VORNA)")),
       want("mention", "issue", "(@VORNA)", 12, false, "", kIssueURL)},
      {"opened, hyphen after", "issues", delivery("opened", issue("@vorna-bot")),
       want("mention", "issue", "@vorna-bot", 12, false, "", kIssueURL)},
      {"opened, body starts with it, kept untrimmed", "issues", delivery("opened", issue("@vorna look  ")),
       want("mention", "issue", "@vorna look  ", 12, false, "", kIssueURL)},
      {"opened without issue record", "issues", delivery("opened", R"("issue":null)"), none},
      {"edited, old body mentioned already", "issues",
       delivery("edited", issue("ping @vorna") + R"(,"changes":{"body":{"from":"hey @vorna"}})"), none},
      {"edited, mention added", "issues",
       delivery("edited", issue("ping @vorna") + R"(,"changes":{"body":{"from":"hey"}})"), mention},
      {"edited, only the title changed", "issues",
       delivery("edited", issue("ping @vorna") + R"(,"changes":{"title":{"from":"old"}})"), none},
      {"edited closed issue, mention added", "issues",
       delivery("edited",
                issue("ping @vorna", R"(,"state":"closed")") + R"(,"changes":{"body":{"from":""}})"),
       mention},
      {"closed with a mention", "issues", delivery("closed", issue("ping @vorna")), none},
      {"assigned to the bot, body without mention", "issues",
       delivery("assigned", issue("nothing") + R"(,"assignee":{"login":"Vorna"})"),
       want("assigned", "issue", "nothing", 12, false, "", kIssueURL)},
      {"assigned to someone else, body mentions", "issues",
       delivery("assigned", issue("ping @vorna") + R"(,"assignee":{"login":"bob"})"), none},
      {"assigned, no assignee record, bot in assignees", "issues",
       delivery("assigned", issue("x", R"(,"assignees":[{"login":"bob"},{"login":"vorna"}])")),
       want("assigned", "issue", "x", 12, false, "", kIssueURL)},
      {"assigned, no assignee record, bot not in assignees", "issues",
       delivery("assigned", issue("ping @vorna", R"(,"assignees":[{"login":"bob"}])")), none},
      {"assigned to someone else, bot in assignees", "issues",
       delivery("assigned",
                issue("x", R"(,"assignees":[{"login":"vorna"}])") + R"(,"assignee":{"login":"bob"})"),
       none},
      {"assigned with a null assignee, bot in assignees", "issues",
       delivery("assigned", issue("x", R"(,"assignees":[{"login":"vorna"}])") + R"(,"assignee":null)"),
       want("assigned", "issue", "x", 12, false, "", kIssueURL)},
      {"capitalised event type", "Issues", delivery("opened", issue("ping @vorna")), none},
      {"push", "push", delivery("opened", issue("ping @vorna")), none},
      {"empty event type", "", delivery("opened", issue("ping @vorna")), none},
      {"capitalised action", "issues", delivery("Opened", issue("ping @vorna")), none},
  });
}

TEST(decideTrigger, SenderIsTheBot) {
  for (const char* sender : {R"({"login":"vorna"})", R"({"login":"VORNA"})", R"({"login":"Vorna"})",
                             R"({"login":"","username":"vorna"})"}) {
    SCOPED_TRACE(sender);
    const std::vector<std::pair<std::string, std::string>> deliveries = {
        {"issues", R"({"action":"opened",)" + issue("ping @vorna") + R"(,"sender":)" + sender + "}"},
        {"issues", R"({"action":"assigned",)" + issue("x") + R"(,"assignee":{"login":"vorna"},"sender":)" +
                       sender + "}"},
        {"issue_comment", R"({"action":"created",)" + issue("x", R"(,"pull_request":{})") + "," +
                              comment("@vorna") + R"(,"sender":)" + sender + "}"},
        {"pull_request_rejected", R"({"action":"reviewed",)" + pull("x") +
                                      R"(,"review":{"content":"@vorna"},"sender":)" + sender + "}"},
    };
    for (const auto& [type, body] : deliveries) {
      const Result<Decision> d = decideTrigger(type, body);
      ASSERT_TRUE(d.ok()) << type;
      EXPECT_FALSE(d->trigger.has_value()) << type;
    }
  }
}

TEST(decideTrigger, PullRequests) {
  const auto pr = [](const char* reason, const std::string& body) {
    return want(reason, "pull_request", body, 14, true, "fix/x", kPRURL);
  };
  runTriggerCases({
      {"opened with a mention", "pull_request", delivery("opened", pull("please @vorna")),
       pr("mention", "please @vorna")},
      {"opened without a mention", "pull_request", delivery("opened", pull("please")), none},
      {"edited, mention added", "pull_request",
       delivery("edited", pull("please @vorna") + R"(,"changes":{"body":{"from":"please"}})"),
       pr("mention", "please @vorna")},
      {"edited, mention was there", "pull_request",
       delivery("edited", pull("please @vorna") + R"(,"changes":{"body":{"from":"@vorna"}})"), none},
      {"synchronize with a mention", "pull_request", delivery("synchronize", pull("@vorna")), none},
      {"assigned to the bot", "pull_request",
       delivery("assigned", pull("x") + R"(,"assignee":{"login":"vorna"})"), pr("assigned", "x")},
      {"assigned to someone else", "pull_request",
       delivery("assigned", pull("@vorna") + R"(,"assignee":{"login":"bob"})"), none},
      {"assigned, bot in assignees", "pull_request",
       delivery("assigned", pull("x", R"(,"assignees":[{"username":"vorna"}])")), pr("assigned", "x")},
      {"assigned, bot only a requested reviewer", "pull_request",
       delivery("assigned", pull("x", R"(,"requested_reviewers":[{"login":"vorna"}])")), none},
      {"review requested from the bot", "pull_request",
       delivery("review_requested", pull("x") + R"(,"requested_reviewer":{"login":"vorna"})"),
       pr("review_requested", "x")},
      {"review requested from someone else", "pull_request",
       delivery("review_requested", pull("@vorna", R"(,"requested_reviewers":[{"login":"vorna"}])") +
                                        R"(,"requested_reviewer":{"login":"bob"})"),
       none},
      {"review requested, no reviewer record", "pull_request", delivery("review_requested", pull("@vorna")),
       none},
      {"no pull request record", "pull_request", delivery("opened", issue("@vorna")), none},
      {"number missing", "pull_request", delivery("opened", R"("pull_request":{"body":"@vorna"})"),
       want("mention", "pull_request", "@vorna", 0, true, "", "")},
  });
}

TEST(decideTrigger, IssueComments) {
  const std::string onPR = R"(,"pull_request":{"html_url":"u"})";
  const std::string byBot = R"(,"user":{"login":"vorna"})";
  // issue() already names alice as author; a later "user" key replaces her.
  runTriggerCases({
      {"created with a mention on an issue", "issue_comment",
       delivery("created", issue("x") + "," + comment("hi @vorna")),
       want("mention", "issue_comment", "hi @vorna", 12, false, "", kCommentURL)},
      {"created with a mention on a pull request", "issue_comment",
       delivery("created", issue("x", onPR) + "," + comment("hi @vorna")),
       want("mention", "pull_request_comment", "hi @vorna", 12, true, "", kCommentURL)},
      {"created with a mention, pull_request null", "issue_comment",
       delivery("created", issue("x", R"(,"pull_request":null)") + "," + comment("hi @vorna")),
       want("mention", "issue_comment", "hi @vorna", 12, false, "", kCommentURL)},
      {"created with a mention, whole pull request sent along", "issue_comment",
       delivery("created", issue("x", onPR) + "," + comment("hi @vorna") + "," + pull("y")),
       want("mention", "pull_request_comment", "hi @vorna", 12, true, "fix/x", kCommentURL)},
      {"created without a mention", "issue_comment",
       delivery("created", issue("@vorna") + "," + comment("thanks")), none},
      {"created on the bot's issue", "issue_comment",
       delivery("created", issue("x", byBot) + "," + comment("ok")), none},
      {"created on the bot's pull request", "issue_comment",
       delivery("created", issue("x", onPR + byBot) + "," + comment("ok")),
       want("reply_on_vorna_pr", "pull_request_comment", "ok", 12, true, "", kCommentURL)},
      {"created on the bot's pull request, whole pull request sent along", "issue_comment",
       delivery("created", issue("x", onPR + byBot) + "," + comment("ok") + "," + pull("y")),
       want("reply_on_vorna_pr", "pull_request_comment", "ok", 12, true, "fix/x", kCommentURL)},
      {"edited on the bot's pull request without adding a mention", "issue_comment",
       delivery("edited",
                issue("x", onPR + byBot) + "," + comment("ok") + R"(,"changes":{"body":{"from":"k"}})"),
       none},
      {"edited, mention added", "issue_comment",
       delivery("edited",
                issue("x") + "," + comment("now @vorna") + R"(,"changes":{"body":{"from":"then"}})"),
       want("mention", "issue_comment", "now @vorna", 12, false, "", kCommentURL)},
      {"edited, mention was there", "issue_comment",
       delivery("edited",
                issue("x") + "," + comment("now @vorna") + R"(,"changes":{"body":{"from":"@vorna"}})"),
       none},
      {"deleted with a mention", "issue_comment",
       delivery("deleted", issue("x", onPR + byBot) + "," + comment("@vorna")), none},
      {"no comment record", "issue_comment", delivery("created", issue("@vorna", onPR + byBot)), none},
      {"no issue record", "issue_comment", delivery("created", comment("@vorna")), none},
  });
}

TEST(decideTrigger, Reviews) {
  const auto review = [](const std::string& body) {
    return want("mention", "pull_request_review", body, 14, true, "fix/x", kPRURL);
  };
  runTriggerCases({
      {"submitted, body mentions", "pull_request_review",
       delivery("submitted", pull("x") + R"(,"review":{"body":"@vorna fix it"})"), review("@vorna fix it")},
      {"submitted, no mention", "pull_request_review",
       delivery("submitted", pull("@vorna") + R"(,"review":{"body":"ok"})"), none},
      {"submitted, only the content mentions", "pull_request_review",
       delivery("submitted", pull("x") + R"(,"review":{"content":"@vorna"})"), none},
      {"edited review with a mention", "pull_request_review",
       delivery("edited", pull("x") + R"(,"review":{"body":"@vorna"})"), none},
      {"submitted without a pull request record", "pull_request_review",
       delivery("submitted", R"("review":{"body":"@vorna"})"), none},
      {"rejected, content mentions", "pull_request_rejected",
       delivery("reviewed",
                pull("x") + R"(,"review":{"type":"pull_request_review_rejected","content":"@vorna pls"})"),
       review("@vorna pls")},
      {"approved, content mentions", "pull_request_approved",
       delivery("reviewed",
                pull("x") + R"(,"review":{"type":"pull_request_review_approved","content":"lgtm @vorna"})"),
       review("lgtm @vorna")},
      {"review comment, content mentions", "pull_request_comment",
       delivery("reviewed",
                pull("x") + R"(,"review":{"type":"pull_request_review_comment","content":"@Vorna?"})"),
       review("@Vorna?")},
      {"rejected, no mention", "pull_request_rejected",
       delivery("reviewed", pull("@vorna") + R"(,"review":{"content":"no"})"), none},
      {"rejected, only the body mentions", "pull_request_rejected",
       delivery("reviewed", pull("x") + R"(,"review":{"body":"@vorna"})"), none},
      {"rejected, other action", "pull_request_rejected",
       delivery("submitted", pull("x") + R"(,"review":{"content":"@vorna"})"), none},
      {"rejected without a review record", "pull_request_rejected", delivery("reviewed", pull("@vorna")),
       none},
      {"rejected without a pull request record", "pull_request_rejected",
       delivery("reviewed", R"("review":{"content":"@vorna"})"), none},
  });
}

TEST(decideTrigger, DecodeErrorsForEveryEventType) {
  for (const char* type : {"push", "issues", "issue_comment", ""}) {
    SCOPED_TRACE(type);
    const Result<Decision> d = decideTrigger(type, R"({"action":"opened","repository":"acme/api"})");
    ASSERT_FALSE(d.ok());  // neither event nor trigger
    EXPECT_EQ(d.error().message, "json: cannot unmarshal string into field repository of type Repository");
  }
  const Result<Decision> d =
      decideTrigger("issues", R"({"action":"opened","issue":{"number":"12","body":"@vorna"}})");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message, "json: cannot unmarshal string into field issue.number of type int64");
}

TEST(decideTrigger, EventIsGivenWithoutTrigger) {
  for (const char* body : {"null", R"({"action":"closed","repository":{"full_name":"acme/api"}})"}) {
    const Result<Decision> d = decideTrigger("push", body);
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_FALSE(d->trigger.has_value());
  }
}

// ---------------------------------------------------------------------------
// Real Gitea deliveries

TEST(decideTrigger, GiteaFixtures) {
  struct Case {
    const char* file;
    const char* eventType;
    const char* sender;
    Trigger trigger;  // an empty Body stands for the whole body of the issue or pull request
  };
  const std::vector<Case> cases = {
      {"issues-opened.json", "issues", "alice",
       want("mention", "issue", "", 12, false, "", "https://git.example.test/acme/api/issues/12")},
      {"issues-assigned.json", "issues", "alice",
       want("assigned", "issue", "", 13, false, "", "https://git.example.test/acme/api/issues/13")},
      {"pull_request-opened.json", "pull_request", "bob",
       want("mention", "pull_request", "", 14, true, "fix/token-refresh-retry",
            "https://git.example.test/acme/api/pulls/14")},
      {"pull_request-review_requested.json", "pull_request", "alice",
       want("review_requested", "pull_request", "", 14, true, "fix/token-refresh-retry",
            "https://git.example.test/acme/api/pulls/14")},
      {"issue_comment-created-pr.json", "issue_comment", "alice",
       want("reply_on_vorna_pr", "pull_request_comment", "Thanks! Could you also bump the lockfile?", 15,
            true, "vorna/pin-libfoo", "https://git.example.test/acme/api/pulls/15#issuecomment-1004")},
      {"pull_request_rejected-reviewed.json", "pull_request_rejected", "alice",
       want("mention", "pull_request_review",
            "@vorna the pin also has to go into the release/1.4 branch config.", 15, true, "vorna/pin-libfoo",
            "https://git.example.test/acme/api/pulls/15")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string body = testing_support::readFile(std::string(VORNA_FIXTURES_DIR "/gitea/") + c.file);
    ASSERT_FALSE(body.empty());
    EXPECT_TRUE(isValidJSON(body));
    const Result<Decision> d = decideTrigger(c.eventType, body);
    ASSERT_TRUE(d.ok()) << d.error().message;
    const GiteaEvent& ev = d->event;
    EXPECT_EQ(ev.Repository.FullName, "acme/api");
    EXPECT_EQ(ev.Repository.SSHURL, "git@git.example.test:acme/api.git");
    EXPECT_EQ(ev.Repository.DefaultBranch, "main");
    EXPECT_EQ(ev.Sender.Name(), c.sender);
    Trigger expected = c.trigger;
    if (expected.Body.empty()) {
      ASSERT_TRUE(ev.Issue || ev.PullRequest);
      expected.Body = ev.Issue ? ev.Issue->Body : ev.PullRequest->Body;
      EXPECT_NE(expected.Body.find("@vorna"), std::string::npos);
    }
    EXPECT_EQ(describe(d->trigger), describe(expected));
  }
}
