#include "gitea/event_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

// Arrays nested `depth` levels deep, inside the value of an unknown key when
// `inObject`, so the object itself adds one level.
std::string nested(int depth, bool inObject) {
  const int arrays = inObject ? depth - 1 : depth;
  std::string s = inObject ? R"({"action":"opened","x":)" : "";
  s += std::string(arrays, '[') + std::string(arrays, ']');
  if (inObject) s += "}";
  return s;
}

GiteaEvent decodeOK(const std::string& body) {
  Result<GiteaEvent> r = decodeEvent(body);
  EXPECT_TRUE(r.ok()) << body << "\n" << (r.ok() ? "" : r.error().message);
  return r.value();
}

}  // namespace

TEST(DecodeEvent, EveryMemberFromItsKey) {
  const GiteaEvent ev = decodeOK(R"({
    "action": "opened",
    "sender": {"login": "alice", "username": "alice2", "id": 5},
    "repository": {"full_name": "acme/api", "name": "api", "ssh_url": "git@h:acme/api.git",
                   "clone_url": "https://h/acme/api.git", "html_url": "https://h/acme/api",
                   "default_branch": "main", "owner": {"login": "acme", "id": 2}},
    "issue": {"number": 12, "title": "T", "body": "B", "user": {"login": "bob"}, "state": "open",
              "html_url": "https://h/i/12", "pull_request": {"html_url": "https://h/p/12"},
              "assignees": [{"login": "a1"}, {"username": "a2", "id": 9}]},
    "comment": {"id": 1004, "body": "C", "user": {"login": "carol"}, "html_url": "https://h/c"},
    "pull_request": {"number": 14, "title": "PT", "body": "PB", "user": {"login": "dave"}, "state": "closed",
                     "html_url": "https://h/p/14", "head": {"ref": "fix", "sha": "abc"},
                     "base": {"ref": "main", "sha": "def"}, "assignees": [{"login": "x"}],
                     "requested_reviewers": [{"login": "y"}, {"login": "z"}]},
    "review": {"body": "RB", "user": {"login": "erin"}, "state": "APPROVED",
               "type": "pull_request_review_approved", "content": "RC"},
    "requested_reviewer": {"login": "frank"},
    "assignee": {"login": "gina"},
    "changes": {"body": {"from": "old body"}, "title": {"from": "old title"}}
  })");
  EXPECT_EQ(ev.Action, "opened");
  EXPECT_EQ(ev.Sender.Login, "alice");
  EXPECT_EQ(ev.Sender.Username, "alice2");
  EXPECT_EQ(ev.Sender.ID, 5);
  EXPECT_EQ(ev.Repository.FullName, "acme/api");
  EXPECT_EQ(ev.Repository.Name, "api");
  EXPECT_EQ(ev.Repository.SSHURL, "git@h:acme/api.git");
  EXPECT_EQ(ev.Repository.CloneURL, "https://h/acme/api.git");
  EXPECT_EQ(ev.Repository.HTMLURL, "https://h/acme/api");
  EXPECT_EQ(ev.Repository.DefaultBranch, "main");
  EXPECT_EQ(ev.Repository.Owner.Login, "acme");
  EXPECT_EQ(ev.Repository.Owner.ID, 2);
  ASSERT_TRUE(ev.Issue);
  EXPECT_EQ(ev.Issue->Number, 12);
  EXPECT_EQ(ev.Issue->Title, "T");
  EXPECT_EQ(ev.Issue->Body, "B");
  EXPECT_EQ(ev.Issue->User.Login, "bob");
  EXPECT_EQ(ev.Issue->State, "open");
  EXPECT_EQ(ev.Issue->HTMLURL, "https://h/i/12");
  ASSERT_TRUE(ev.Issue->PullRequest);
  EXPECT_EQ(ev.Issue->PullRequest->HTMLURL, "https://h/p/12");
  ASSERT_EQ(ev.Issue->Assignees.size(), 2u);
  EXPECT_EQ(ev.Issue->Assignees[0].Login, "a1");
  EXPECT_EQ(ev.Issue->Assignees[1].Username, "a2");
  EXPECT_EQ(ev.Issue->Assignees[1].ID, 9);
  ASSERT_TRUE(ev.Comment);
  EXPECT_EQ(ev.Comment->ID, 1004);
  EXPECT_EQ(ev.Comment->Body, "C");
  EXPECT_EQ(ev.Comment->User.Login, "carol");
  EXPECT_EQ(ev.Comment->HTMLURL, "https://h/c");
  ASSERT_TRUE(ev.PullRequest);
  EXPECT_EQ(ev.PullRequest->Number, 14);
  EXPECT_EQ(ev.PullRequest->Title, "PT");
  EXPECT_EQ(ev.PullRequest->Body, "PB");
  EXPECT_EQ(ev.PullRequest->User.Login, "dave");
  EXPECT_EQ(ev.PullRequest->State, "closed");
  EXPECT_EQ(ev.PullRequest->HTMLURL, "https://h/p/14");
  EXPECT_EQ(ev.PullRequest->Head.Ref, "fix");
  EXPECT_EQ(ev.PullRequest->Head.SHA, "abc");
  EXPECT_EQ(ev.PullRequest->Base.Ref, "main");
  EXPECT_EQ(ev.PullRequest->Base.SHA, "def");
  ASSERT_EQ(ev.PullRequest->Assignees.size(), 1u);
  EXPECT_EQ(ev.PullRequest->Assignees[0].Login, "x");
  ASSERT_EQ(ev.PullRequest->RequestedReviewers.size(), 2u);
  EXPECT_EQ(ev.PullRequest->RequestedReviewers[1].Login, "z");
  ASSERT_TRUE(ev.Review);
  EXPECT_EQ(ev.Review->Body, "RB");
  EXPECT_EQ(ev.Review->User.Login, "erin");
  EXPECT_EQ(ev.Review->State, "APPROVED");
  EXPECT_EQ(ev.Review->Type, "pull_request_review_approved");
  EXPECT_EQ(ev.Review->Content, "RC");
  ASSERT_TRUE(ev.RequestedReviewer);
  EXPECT_EQ(ev.RequestedReviewer->Login, "frank");
  ASSERT_TRUE(ev.Assignee);
  EXPECT_EQ(ev.Assignee->Login, "gina");
  ASSERT_TRUE(ev.Changes);
  ASSERT_TRUE(ev.Changes->Body);
  EXPECT_EQ(ev.Changes->Body->From, "old body");
  ASSERT_TRUE(ev.Changes->Title);
  EXPECT_EQ(ev.Changes->Title->From, "old title");
}

TEST(DecodeEvent, KeysMatchUnderCaseFolding) {
  // U+017F (long s) folds to "s"; "Login" and "LOGIN" fold to "login".
  const GiteaEvent ev = decodeOK(
      "{\"Action\":\"opened\",\"SENDER\":{\"Login\":\"alice\",\"UserName\":\"al\",\"Id\":7},"
      "\"Repository\":{\"\xc5\xbf\xc5\xbfh_url\":\"git@h:r.git\",\"Full_Name\":\"acme/api\"},"
      "\"\\u0069ssue\":{\"NUMBER\":3}}");
  EXPECT_EQ(ev.Action, "opened");
  EXPECT_EQ(ev.Sender.Login, "alice");
  EXPECT_EQ(ev.Sender.Username, "al");
  EXPECT_EQ(ev.Sender.ID, 7);
  EXPECT_EQ(ev.Repository.SSHURL, "git@h:r.git");
  EXPECT_EQ(ev.Repository.FullName, "acme/api");
  ASSERT_TRUE(ev.Issue);  // the key's escape is decoded before matching
  EXPECT_EQ(ev.Issue->Number, 3);
}

TEST(DecodeEvent, UnknownKeysAreSkippedWithTheirWholeValue) {
  const GiteaEvent ev = decodeOK(R"({
    "extra": {"action": "wrong", "sender": [1, {"login": "vorna"}, [[{}]]], "n": null},
    "action": "opened",
    "login_name": "", "is_pull": true, "big": 18446744073709551616, "frac": 1.5, "neg": -1,
    "more": [{"action": "x"}, "s", 2],
    "sender": {"login": "alice", "full_name": {"deep": [["vorna"]]}, "avatar_url": "u", "login": "alice"},
    "issue": {"number": 1, "assignee": {"login": "vorna"}, "labels": [], "milestone": null}
  })");
  EXPECT_EQ(ev.Action, "opened");
  EXPECT_EQ(ev.Sender.Login, "alice");
  ASSERT_TRUE(ev.Issue);
  EXPECT_EQ(ev.Issue->Number, 1);
  EXPECT_FALSE(ev.Assignee);
}

TEST(DecodeEvent, NullsLeaveMembersOrMakeThemAbsent) {
  const GiteaEvent ev = decodeOK(R"({
    "action": "opened", "action": null,
    "sender": {"login": "alice", "id": 5}, "sender": null,
    "repository": {"full_name": null, "owner": null},
    "issue": {"number": 4, "title": null, "pull_request": null, "assignees": [{"login": "a"}], "assignees": null},
    "comment": {"id": 1}, "comment": null,
    "pull_request": {"number": null, "requested_reviewers": [null, {"login": "r"}]},
    "review": null, "changes": {"body": null}
  })");
  EXPECT_EQ(ev.Action, "opened");
  EXPECT_EQ(ev.Sender.Login, "alice");
  EXPECT_EQ(ev.Sender.ID, 5);
  EXPECT_EQ(ev.Repository.FullName, "");
  ASSERT_TRUE(ev.Issue);
  EXPECT_EQ(ev.Issue->Number, 4);
  EXPECT_FALSE(ev.Issue->PullRequest);
  EXPECT_TRUE(ev.Issue->Assignees.empty());
  EXPECT_FALSE(ev.Comment);
  ASSERT_TRUE(ev.PullRequest);
  EXPECT_EQ(ev.PullRequest->Number, 0);
  ASSERT_EQ(ev.PullRequest->RequestedReviewers.size(), 2u);  // a null element is a zero User
  EXPECT_EQ(ev.PullRequest->RequestedReviewers[0].Login, "");
  EXPECT_EQ(ev.PullRequest->RequestedReviewers[1].Login, "r");
  EXPECT_FALSE(ev.Review);
  ASSERT_TRUE(ev.Changes);
  EXPECT_FALSE(ev.Changes->Body);
}

TEST(DecodeEvent, TopLevelNullIsTheEmptyEvent) {
  for (const char* body : {"null", " null\n"}) {
    const GiteaEvent ev = decodeOK(body);
    EXPECT_EQ(ev.Action, "");
    EXPECT_EQ(ev.Repository.FullName, "");
    EXPECT_FALSE(ev.Issue || ev.Comment || ev.PullRequest || ev.Review || ev.RequestedReviewer ||
                 ev.Assignee || ev.Changes);
  }
}

TEST(DecodeEvent, IssueIsAPullRequestOnlyWithAnObject) {
  struct Case {
    std::string body;
    bool issue;
    bool pr;
  };
  const std::vector<Case> cases = {
      {R"({"issue": null})", false, false},
      {R"({"issue": {"number": 1}})", true, false},
      {R"({"issue": {"number": 1, "pull_request": null}})", true, false},
      {R"({"issue": {"number": 1, "pull_request": {}}})", true, true},
      {R"({"issue": {"pull_request": {}, "pull_request": null}})", true, false},
      {R"({"issue": {"pull_request": null, "pull_request": {"html_url": ""}}})", true, true},
  };
  for (const Case& c : cases) {
    const GiteaEvent ev = decodeOK(c.body);
    EXPECT_EQ(ev.Issue.has_value(), c.issue) << c.body;
    EXPECT_EQ(ev.Issue && ev.Issue->PullRequest.has_value(), c.pr) << c.body;
  }
}

TEST(DecodeEvent, DuplicateKeysApplyInOrder) {
  const GiteaEvent ev = decodeOK(R"({
    "action": "opened", "action": "edited",
    "issue": {"number": 1, "title": "first"},
    "issue": {"number": 2, "user": {"login": "bob"}},
    "issue": {"user": {"id": 8}, "assignees": [{"login": "a"}, {"login": "b"}], "assignees": [{"login": "c"}]},
    "sender": {"login": "a"}, "Sender": {"LOGIN": "b"}
  })");
  EXPECT_EQ(ev.Action, "edited");
  ASSERT_TRUE(ev.Issue);
  EXPECT_EQ(ev.Issue->Number, 2);
  EXPECT_EQ(ev.Issue->Title, "first");  // later objects merge into the earlier record
  EXPECT_EQ(ev.Issue->User.Login, "bob");
  EXPECT_EQ(ev.Issue->User.ID, 8);
  ASSERT_EQ(ev.Issue->Assignees.size(), 1u);  // a later list replaces the earlier one
  EXPECT_EQ(ev.Issue->Assignees[0].Login, "c");
  EXPECT_EQ(ev.Sender.Login, "b");
}

TEST(DecodeEvent, StringsAreDecoded) {
  struct Case {
    std::string json;  // the value of "action"
    std::string want;
  };
  // After an escape the parser hands a long string over in pieces of about 4 KiB,
  // here cutting the two-byte characters in half.
  std::string longEscaped = "\\nx", longWant = "\nx";
  for (int i = 0; i < 5000; ++i) {
    longEscaped += "\xc3\xa9";
    longWant += "\xc3\xa9";
  }
  const std::vector<Case> cases = {
      {R"("a\n\t\"\\\/\u0041\u00e9")", "a\n\t\"\\/A\xc3\xa9"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\uD800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash: the rest is plain text
      {R"("\\\ud800")", "\\\xef\xbf\xbd"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut short: one per byte
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // beyond U+10FFFF
      {"\"\xe2\x82\xac \xf0\x9f\x98\x80\"", "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\"" + longEscaped + "\"", longWant},
  };
  for (const Case& c : cases) {
    const GiteaEvent ev = decodeOK("{\"action\":" + c.json + "}");
    EXPECT_EQ(ev.Action, c.want) << c.json.substr(0, 60);
  }
}

TEST(DecodeEvent, BadKeysAreRepairedAndSkipped) {
  const GiteaEvent ev = decodeOK("{\"acti\xffon\":\"x\",\"\\ud800\":1,\"action\":\"opened\"}");
  EXPECT_EQ(ev.Action, "opened");
}

TEST(DecodeEvent, WrongTypesAreErrors) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"issue": {"number": "12"}})",
       "json: cannot unmarshal string into field issue.number of type int64"},
      {R"([])", "json: cannot unmarshal array into value of type GiteaEvent"},
      {R"("x")", "json: cannot unmarshal string into value of type GiteaEvent"},
      {R"(12)", "json: cannot unmarshal number into value of type GiteaEvent"},
      {R"(true)", "json: cannot unmarshal bool into value of type GiteaEvent"},
      {R"({"repository": "acme/api"})",
       "json: cannot unmarshal string into field repository of type Repository"},
      {R"({"action": 5})", "json: cannot unmarshal number into field action of type string"},
      {R"({"action": {}})", "json: cannot unmarshal object into field action of type string"},
      {R"({"sender": {"login": true}})",
       "json: cannot unmarshal bool into field sender.login of type string"},
      {R"({"sender": {"id": 1.5}})", "json: cannot unmarshal number 1.5 into field sender.id of type int64"},
      {R"({"comment": {"id": 1e3}})",
       "json: cannot unmarshal number 1e3 into field comment.id of type int64"},
      {R"({"issue": {"number": 9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into field issue.number of type int64"},
      {R"({"issue": {"number": -9223372036854775809}})",
       "json: cannot unmarshal number -9223372036854775809 into field issue.number of type int64"},
      {R"({"issue": {"number": 123456789012345678901234567890123456789012345}})",
       "json: cannot unmarshal number 1234567890123456789012345678901234567... into field issue.number of "
       "type "
       "int64"},
      {R"({"issue": []})", "json: cannot unmarshal array into field issue of type Issue"},
      {R"({"issue": {"pull_request": true}})",
       "json: cannot unmarshal bool into field issue.pull_request of type PullRefStub"},
      {R"({"issue": {"assignees": {}}})",
       "json: cannot unmarshal object into field issue.assignees of type []User"},
      {R"({"issue": {"assignees": [{"login": "a"}, "bob"]}})",
       "json: cannot unmarshal string into field issue.assignees of type User"},
      {R"({"pull_request": {"requested_reviewers": [[]]}})",
       "json: cannot unmarshal array into field pull_request.requested_reviewers of type User"},
      {R"({"pull_request": {"assignees": [{"id": "7"}]}})",
       "json: cannot unmarshal string into field pull_request.assignees.id of type int64"},
      {R"({"pull_request": {"head": {"ref": ["main"]}}})",
       "json: cannot unmarshal array into field pull_request.head.ref of type string"},
      {R"({"changes": {"body": {"from": 1}}})",
       "json: cannot unmarshal number into field changes.body.from of type string"},
      {R"({"Issue": {"Number": "1"}})",
       "json: cannot unmarshal string into field issue.number of type int64"},
      // The first error found is the one reported.
      {R"({"x": [1, {"y": "z"}], "action": 1, "issue": {"number": "x"}})",
       "json: cannot unmarshal number into field action of type string"},
  };
  for (const Case& c : cases) {
    Result<GiteaEvent> r = decodeEvent(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
}

TEST(DecodeEvent, PermissionsOnlyWhenAsked) {
  const DecodeOptions asked{.permissions = true};
  const std::string body =
      R"({"repository":{"full_name":"acme/api","permissions":{"admin":false,"push":true,"pull":true}}})";
  const GiteaEvent plain = decodeOK(body);
  EXPECT_EQ(plain.Repository.FullName, "acme/api");
  EXPECT_FALSE(plain.Repository.Permissions);
  Result<GiteaEvent> r = decodeEvent(body, asked);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->Repository.Permissions);
  EXPECT_EQ(r->Repository.Permissions->Admin, false);
  EXPECT_EQ(r->Repository.Permissions->Push, true);
  EXPECT_EQ(r->Repository.Permissions->Pull, true);
  // Not asked for, the member is an unknown key: skipped whatever it holds.
  for (const char* wrong : {R"({"repository":{"permissions":"all"}})",
                            R"({"repository":{"permissions":{"push":"yes","admin":[1]}}})"}) {
    EXPECT_TRUE(decodeEvent(wrong).ok()) << wrong;
    EXPECT_FALSE(decodeEvent(wrong, asked).ok()) << wrong;
  }
  // Only the repository's: the records inside a pull request have none.
  const GiteaEvent fixture =
      decodeEvent(testing_support::readFile(VORNA_FIXTURES_DIR "/gitea/pull_request-opened.json"), asked)
          .value();
  ASSERT_TRUE(fixture.Repository.Permissions);
  EXPECT_EQ(fixture.Repository.Permissions->Admin, false);
  EXPECT_EQ(fixture.Repository.Permissions->Push, true);
}

TEST(DecodeEvent, PermissionsByTheRulesOfEveryRecord) {
  struct Case {
    std::string permissions;  // the members of "repository" after "full_name"
    bool present;
    std::optional<bool> push, admin;
  };
  const std::vector<Case> cases = {
      {R"("permissions":{"push":false})", true, false, std::nullopt},
      {R"("Permissions":{"PUSH":true,"Admin":true})", true, true, true},     // keys folded
      {"\"permissions\":{\"pu\xc5\xbfh\":true}", true, true, std::nullopt},  // U+017F folds to s
      {R"("permissions":{})", true, std::nullopt, std::nullopt},
      {R"("permissions":{"push":null})", true, std::nullopt, std::nullopt},
      {R"("permissions":{"push":true,"push":null})", true, true, std::nullopt},  // null leaves a value
      {R"("permissions":{"push":true,"push":false})", true, false, std::nullopt},
      {R"("permissions":{"push":true},"permissions":{"admin":false})", true, true, false},  // merged
      {R"("permissions":{"push":true},"permissions":null)", false, std::nullopt, std::nullopt},
      {R"("permissions":null)", false, std::nullopt, std::nullopt},
      {R"("permissions":{"maintain":{"x":[true]},"push":false})", true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string body = R"({"repository":{"full_name":"acme/api",)" + c.permissions + "}}";
    Result<GiteaEvent> r = decodeEvent(body, DecodeOptions{.permissions = true});
    ASSERT_TRUE(r.ok()) << body << "\n" << r.error().message;
    const auto& perms = r->Repository.Permissions;
    EXPECT_EQ(perms.has_value(), c.present) << body;
    if (!perms) continue;
    EXPECT_EQ(perms->Push, c.push) << body;
    EXPECT_EQ(perms->Admin, c.admin) << body;
  }
}

TEST(DecodeEvent, PermissionsOfTheWrongTypeAreErrors) {
  struct Case {
    std::string permissions;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"("all")", "json: cannot unmarshal string into field repository.permissions of type Permission"},
      {R"([true])", "json: cannot unmarshal array into field repository.permissions of type Permission"},
      {R"(true)", "json: cannot unmarshal bool into field repository.permissions of type Permission"},
      {R"({"push":"true"})",
       "json: cannot unmarshal string into field repository.permissions.push of type bool"},
      {R"({"push":1})", "json: cannot unmarshal number into field repository.permissions.push of type bool"},
      {R"({"pull":1.5})",
       "json: cannot unmarshal number into field repository.permissions.pull of type bool"},
      {R"({"admin":{}})",
       "json: cannot unmarshal object into field repository.permissions.admin of type bool"},
      {R"({"Push":[false]})",
       "json: cannot unmarshal array into field repository.permissions.push of type bool"},
  };
  for (const Case& c : cases) {
    const std::string body = R"({"repository":{"permissions":)" + c.permissions + "}}";
    Result<GiteaEvent> r = decodeEvent(body, DecodeOptions{.permissions = true});
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().message, c.message) << body;
  }
}

TEST(DecodeEvent, DeepNestingInSkippedValues) {
  const GiteaEvent ev = decodeOK(nested(10000, true));
  EXPECT_EQ(ev.Action, "opened");
  EXPECT_FALSE(decodeEvent(nested(10001, true)).ok());
}
