/*
 * Exercises the path from a webhook body to a trigger decision, bottom up: JSON validity, decoding
 * into a GiteaEvent, recognising the bot by name or mention, and decideTrigger on top of these.
 * Most tests walk a table of inputs with the expected outcome and print the failing input or its
 * name. The trigger tests assemble their bodies from small string builders, hand them to
 * decideTrigger with an event type, and compare the outcome through describe(). The tests share
 * constants and helpers but no changing state, so they can run in any order. The last one sends
 * stored deliveries from the fixtures directory down the same path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_decoder.h"
#include "json_validity.h"
#include "support.h"
#include "triggers.h"
#include "utf8.h"

namespace {

// Arrays nested `depth` levels deep, inside the value of an unknown key when
// `inObject`, so the object itself adds one level.
std::string nested(int depth, bool inObject) {
  // With inObject, nested(3, true) gives {"action":"opened","x":[[]]}: two arrays and the object
  // make three levels. The same depth therefore means the same total nesting in both forms, which
  // lets the tests probe one limit with either.
  const int arrays = inObject ? depth - 1 : depth;
  std::string s = inObject ? R"({"action":"opened","x":)" : "";
  s += std::string(arrays, '[') + std::string(arrays, ']');
  if (inObject) s += "}";
  return s;
}

// Renders the whole trigger as one line, so a single EXPECT_EQ compares all of these fields and a
// failure prints both sides in full. An absent trigger has its own text, which no real one can
// equal because a real one contains " source=". A member left out here would go unchecked in the
// trigger tests.
std::string describe(const std::optional<Trigger>& t) {
  if (!t) return "no trigger";
  return t->Reason + " source=" + t->Source + " #" + std::to_string(t->Number) +
         (t->IsPR ? " pr" : " issue") + " branch=" + t->BranchHint + " url=" + t->HTMLURL +
         " body=" + t->Body;
}

// Decodes with the default options, so repository permissions are not filled in. The check is an
// EXPECT because gtest's ASSERT macros return without a value and compile only in functions
// returning void.
GiteaEvent decodeOK(const std::string& body) {
  Result<GiteaEvent> r = decodeEvent(body);
  EXPECT_TRUE(r.ok()) << body << "\n" << (r.ok() ? "" : r.error().message);
  return r.value();
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON validity

TEST(IsValidJSON, Cases) {
  struct Case {
    std::string body;
    bool valid;
  };
  // The last four rows fix the nesting limit at 10000 levels in total. nested(10000, true) has
  // 9999 arrays inside one object and passes; one more array makes 10001 levels and fails, just as
  // 10001 bare arrays do.
  const std::vector<Case> cases = {
      {"{}", true},
      {" \t\r\n{\"a\": [1, 2.5, -3e2, true, false, null]} \r\n\t", true},
      {"\"text\"", true},
      {"null", true},
      {"0", true},
      {"", false},
      {" \t\r\n", false},
      {"{} x", false},
      {"{}{}", false},
      {"1 2", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"{'a':1}", false},
      {"/* c */ {}", false},
      {"{\"a\"}", false},
      {"[1", false},
      {"\"a\x01b\"", false},  // raw control character
      {"\"\\x41\"", false},   // no such escape
      {"\"\\u12\"", false},   // short escape
      {"\f{}", false},        // form feed is no JSON blank
      {"01", false},
      {"\"a\xff\xfe b\"", true},     // invalid UTF-8 inside a string
      {"{\"\xc3\x28\": 1}", true},   // and inside a key
      {"\"\\ud800\"", true},         // lone high surrogate
      {"\"\\udc00\"", true},         // lone low surrogate
      {"\"\\uD800\\u0041\"", true},  // high surrogate followed by no low one
      {"\"\\ud800\\ud800\\udc00\"", true},
      {"\"\\ud83d\\ude00\"", true},  // a proper pair
      {"{\"\\udfff\": \"\\udbff\"}", true},
      {"\"\\\\ud800\"", true},  // an escaped backslash, then plain text
      {"\"\\ud800", false},     // unterminated, lone surrogate or not
      {"\\ud800", false},       // an escape outside any string
      {nested(10000, false), true},
      {nested(10001, false), false},
      {nested(10000, true), true},
      {nested(10001, true), false},
  };
  for (const Case& c : cases) {
    // The nested bodies run to 20000 characters and more, so a failure prints just the first 80.
    EXPECT_EQ(isValidJSON(c.body), c.valid) << c.body.substr(0, 80);
  }
}

// ---------------------------------------------------------------------------
// Decoding

TEST(DecodeEvent, EveryMemberFromItsKey) {
  // Sibling members get different values, such as "alice" and "alice2" for login and username, so
  // a member filled from a neighbour's key shows up. The same goes for the three html_url values
  // of the issue, its pull_request stub and the full pull request: /i/12, /p/12 and /p/14.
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
  // ASSERT rather than EXPECT, here and before the other optional records: it ends the test at
  // once, where going on would dereference an empty optional.
  ASSERT_TRUE(ev.Issue);
  EXPECT_EQ(ev.Issue->Number, 12);
  EXPECT_EQ(ev.Issue->Title, "T");
  EXPECT_EQ(ev.Issue->Body, "B");
  EXPECT_EQ(ev.Issue->User.Login, "bob");
  EXPECT_EQ(ev.Issue->State, "open");
  EXPECT_EQ(ev.Issue->HTMLURL, "https://h/i/12");
  ASSERT_TRUE(ev.Issue->PullRequest);
  EXPECT_EQ(ev.Issue->PullRequest->HTMLURL, "https://h/p/12");
  // The size is asserted first because indexing past the end of a vector is undefined behaviour.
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
  // Checking the second element shows that the list keeps the order of the JSON array.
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

// The body is an ordinary literal because a raw one would keep \xc5\xbf as text instead of
// producing the two bytes of U+017F. Two of those characters followed by "h_url" make a key that
// has to reach SSHURL.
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

// Known names such as "action" and "sender" appear inside the skipped values, so a decoder that
// looked into them would overwrite the event's own members. "login_name" shows that a key has to
// match as a whole, not by its beginning. The number under "big" is 2^64, too large for int64, yet
// no error, since a skipped value is not converted.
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
  // "assignee" is a member of the event but an unknown key inside an issue, so the nested one must
  // not surface here.
  EXPECT_FALSE(ev.Assignee);
}

// What null does depends on the kind of member. A plain value or an embedded record keeps what it
// already had: the sender is still alice with ID 5 after "sender": null. An optional record
// becomes absent even when an earlier key had filled it, as with the comment, and a list becomes
// empty.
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
  // A null number is no type error: the member stays at its initial 0.
  EXPECT_EQ(ev.PullRequest->Number, 0);
  ASSERT_EQ(ev.PullRequest->RequestedReviewers.size(), 2u);  // a null element is a zero User
  EXPECT_EQ(ev.PullRequest->RequestedReviewers[0].Login, "");
  EXPECT_EQ(ev.PullRequest->RequestedReviewers[1].Login, "r");
  EXPECT_FALSE(ev.Review);
  ASSERT_TRUE(ev.Changes);
  EXPECT_FALSE(ev.Changes->Body);
}

// A bare null, with or without blanks around it, is accepted as a body, whereas an array, string,
// number or boolean at the top level is an error in WrongTypesAreErrors.
TEST(DecodeEvent, TopLevelNullIsTheEmptyEvent) {
  for (const char* body : {"null", " null\n"}) {
    const GiteaEvent ev = decodeOK(body);
    EXPECT_EQ(ev.Action, "");
    EXPECT_EQ(ev.Repository.FullName, "");
    EXPECT_FALSE(ev.Issue || ev.Comment || ev.PullRequest || ev.Review || ev.RequestedReviewer ||
                 ev.Assignee || ev.Changes);
  }
}

// The presence of the pull_request object decides, not its content: {} is enough. With the key
// given twice the later value settles it, so {} followed by null is no pull request, and null
// followed by an object is one. decideTrigger's answer for comments depends on this difference.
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
    // The && keeps an absent issue from being dereferenced; the comparison then sees false, which
    // is what the first row expects for pr.
    EXPECT_EQ(ev.Issue && ev.Issue->PullRequest.has_value(), c.pr) << c.body;
  }
}

// The three "issue" objects are applied one after another to one record. Number goes from 1 to 2
// and stays there, as the third object has no number; User takes its login from the second object
// and its ID from the third. "Sender" counts as a repeat of "sender", since keys are compared
// after folding.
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

// Two kinds of damage are repaired with U+FFFD, the bytes ef bf bd. An escaped surrogate without
// its partner gives one of them, and raw bytes that are not valid UTF-8 give one for each byte.
TEST(DecodeEvent, StringsAreDecoded) {
  struct Case {
    std::string json;  // the value of "action"
    std::string want;
  };
  // After an escape the parser hands a long string over in pieces of about 4 KiB,
  // here cutting the two-byte characters in half.
  std::string longEscaped = "\\nx", longWant = "\nx";
  // The loop adds 10000 bytes, more than two such pieces. The single "x" in front puts each
  // two-byte character at an odd offset from it, so a cut after an even number of bytes lands
  // inside a character. Repairing each piece on its own would turn the halves into replacement
  // characters, so the pieces have to be joined first.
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
    // The value brings its own quotes, so it goes into the object as it stands.
    const GiteaEvent ev = decodeOK("{\"action\":" + c.json + "}");
    EXPECT_EQ(ev.Action, c.want) << c.json.substr(0, 60);
  }
}

// Neither the invalid byte nor the lone surrogate escape in a key makes decoding fail. The 1 under
// the second key raises no type error either, because the repaired key matches no member.
TEST(DecodeEvent, BadKeysAreRepairedAndSkipped) {
  const GiteaEvent ev = decodeOK("{\"acti\xffon\":\"x\",\"\\ud800\":1,\"action\":\"opened\"}");
  EXPECT_EQ(ev.Action, "opened");
}

// The messages are compared word for word, so rewording them in the decoder means changing this
// table and the permission table below. The path in a message uses the decoder's own lower-case
// names even when the body wrote "Issue" and "Number". An error inside a list names the list
// without an index, and the type tells whether the list itself ([]User) or an element (User) was
// wrong.
TEST(DecodeEvent, WrongTypesAreErrors) {
  struct Case {
    std::string body;
    std::string message;
  };
  // A number that does not fit an int64 member is quoted in the message; for a member of another
  // type just the word "number" appears. Fractions and exponents are refused by their form, so 1e3
  // fails although it equals 1000. The two 19-digit values lie one past each end of int64. The
  // 45-digit one is shortened to its first 37 digits and "...", 40 characters in all.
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
    // Leaves the test before error() is read from a result that holds an event.
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
}

// Runs the same bodies with and without the option. Type errors under "permissions" count only
// with it, so asking for permissions can turn a body that used to decode into an error.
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
  // Permission members are optional booleans, and an empty optional does not compare equal to
  // false. This line therefore also proves that "admin" was present, not merely that it is not
  // true.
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
  // The fixture must pass under the same option, which checks the decoding of permissions against
  // a complete delivery and not just a hand-written body.
  ASSERT_TRUE(fixture.Repository.Permissions);
  EXPECT_EQ(fixture.Repository.Permissions->Admin, false);
  EXPECT_EQ(fixture.Repository.Permissions->Push, true);
}

// Folding, merging, nulls and unknown keys work here as in the other records. The level of a null
// matters: "push": null leaves an earlier true in place, while "permissions": null drops the whole
// record with everything gathered before it.
TEST(DecodeEvent, PermissionsByTheRulesOfEveryRecord) {
  struct Case {
    std::string permissions;  // the members of "repository" after "full_name"
    bool present;
    // Empty means that the member was missing or had nothing but null, which is kept apart from an
    // explicit false. The rows give push first, then admin.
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
    // Without a record there is nothing further to compare. Moving on to the next row keeps the
    // remaining cases running, which an ASSERT would not.
    if (!perms) continue;
    EXPECT_EQ(perms->Push, c.push) << body;
    EXPECT_EQ(perms->Admin, c.admin) << body;
  }
}

// A number given for a boolean is not quoted, so 1.5 under "pull" is reported as just "number",
// unlike the 1.5 given for sender.id above.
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
    // Here the case supplies the value of "permissions" alone, not whole members as in the table
    // before.
    const std::string body = R"({"repository":{"permissions":)" + c.permissions + "}}";
    Result<GiteaEvent> r = decodeEvent(body, DecodeOptions{.permissions = true});
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().message, c.message) << body;
  }
}

// The depth limit of isValidJSON holds for decodeEvent too, and levels inside a skipped value
// count towards it: 10001 levels fail although no member would take anything from "x".
TEST(DecodeEvent, DeepNestingInSkippedValues) {
  const GiteaEvent ev = decodeOK(nested(10000, true));
  EXPECT_EQ(ev.Action, "opened");
  EXPECT_FALSE(decodeEvent(nested(10001, true)).ok());
}

// ---------------------------------------------------------------------------
// Identity and mentions

TEST(EqualFold, Cases) {
  // Folding works on one character at a time, so ß does not equal "ss". Equal strings may still
  // differ in byte length: "ssh_url" has 7 bytes and its partner with two long s has 9, so a
  // comparison of sizes up front would be wrong.
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The rows "@" with "`" and "[" with "{" guard against folding by flipping one bit. Each pair
  // differs by 0x20, exactly as "A" and "a" do, but these are not letters and must stay different.
  const std::vector<Case> cases = {
      {"", "", true},
      {"login", "Login", true},
      {"full_name", "FULL_NAME", true},
      {"ssh_url", "\xc5\xbf\xc5\xbfh_url", true},  // U+017F long s
      {"k", "\xe2\x84\xaa", true},                 // U+212A Kelvin sign
      {"\xc3\xa9", "\xc3\x89", true},              // é É
      {"\xce\xa3", "\xcf\x82", true},              // Σ ς
      {"login", "logi", false},
      {"login", "login_name", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x9f", "ss", false},  // ß: full folding only
      {"a", "\xc3\xa1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Checked in both directions, since the special characters must match whichever side they are
    // on.
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

// A match of either name is enough, so a user with login "alice" and username "vorna" counts as
// the bot. The whole name is compared, ignoring case but not blanks: "vorna2", "vorn" and " vorna"
// are other users, and two empty names are nobody.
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
    // The values are given by position: login, username, ID. The ID plays no part in these cases.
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

// For an edit, the body fires only if it mentions the bot now and did not before, so that further
// edits of a text with a mention do not trigger again. Other actions look at the new body alone.
TEST(ShouldFireOnBody, Cases) {
  // changed(std::nullopt) builds a Changes record without an old body, which is not the same as
  // having no Changes at all. For an edit both mean that the body is not known to have changed,
  // and neither fires.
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
  // The last row relies on the action being compared exactly. "Edited" is not an edit, so the old
  // mention is ignored and the body fires, unlike the names of users, where case does not matter.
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

// The three URLs differ, so the one found in a trigger tells which record it was taken from: the
// issue, the pull request or the comment.
const char* const kIssueURL = "https://h/acme/api/issues/12";
const char* const kPRURL = "https://h/acme/api/pulls/14";
const char* const kCommentURL = "https://h/acme/api/issues/12#issuecomment-7";

// A delivery from alice on acme/api; `rest` adds members.
std::string delivery(const std::string& action, const std::string& rest) {
  // The comma is written only when something follows, as a trailing one would make the JSON
  // invalid. The arguments are inserted without escaping, here and in the builders below, so a
  // quote or backslash in them has to be written in its JSON form by the caller.
  return R"({"action":")" + action +
         R"(","sender":{"login":"alice","id":5},"repository":{"full_name":"acme/api"})" +
         (rest.empty() ? "" : "," + rest) + "}";
}

// `more` is appended inside the issue object and must start with a comma, for example
// ,"state":"closed". Coming last, it can also override the members written before it, because
// repeated keys apply in order. Members of the event itself belong after the returned text
// instead.
std::string issue(const std::string& body, const std::string& more = "") {
  return R"("issue":{"number":12,"body":")" + body + R"(","html_url":")" + kIssueURL +
         R"(","user":{"login":"alice"})" + more + "}";
}

// The head branch "fix/x" is what the tests expect as BranchHint; the base "main" differs, so
// mixing up the two would show. The number 14 is likewise different from the issue's 12. `more`
// works as in issue().
std::string pull(const std::string& body, const std::string& more = "") {
  return R"("pull_request":{"number":14,"body":")" + body + R"(","html_url":")" + kPRURL +
         R"(","head":{"ref":"fix/x"},"base":{"ref":"main"})" + more + "}";
}

// Has no number of its own: the triggers for comments take theirs from the issue.
std::string comment(const std::string& body) {
  return R"("comment":{"id":7,"body":")" + body + R"(","html_url":")" + kCommentURL + R"("})";
}

// Hands the values to Trigger by position, so a change to the order of its members has to be made
// here as well. Reason, source, body, branch and URL are all text, and swapping two of them would
// still compile.
Trigger want(const char* reason, const char* source, const std::string& body, std::int64_t number, bool isPR,
             const char* branch, const char* url) {
  return Trigger{reason, source, body, number, isPR, branch, url};
}

// An empty `trigger` states that the delivery must decode and yet lead to nothing; it does not
// stand for an error. `name` is shown when the case fails.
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
    // In a helper, ASSERT returns from the helper alone. A decoding error thus skips the rest of
    // this table, while a wrong trigger, checked with EXPECT below, lets the next cases run.
    ASSERT_TRUE(d.ok()) << d.error().message;  // the event, also when nothing triggers
    EXPECT_EQ(describe(d->trigger), describe(c.trigger));
  }
}

// Stands for "no trigger expected" in the tables below.
const std::optional<Trigger> none;

}  // namespace

// For "opened" and "edited" the body decides, by the rules of shouldFireOnBody. For "assigned" it
// does not: the bot has to be the assignee, and a mention in the body changes nothing. Event types
// and actions are matched exactly, so "Issues" and "Opened" lead to no trigger.
TEST(decideTrigger, Issues) {
  // Shared by the rows whose body is "ping @vorna". The branch is empty because an issue has none.
  const Trigger mention = want("mention", "issue", "ping @vorna", 12, false, "", kIssueURL);
  // The event's own assignee comes first in the "assigned" rows. If it names bob, the bot's place
  // in the issue's list does not count, since that assignment was not the one just made. The list
  // is consulted only when the assignee is missing or null. The body is passed on as it came, with
  // trailing blanks.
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

// The bot must not react to what it did itself, or its own comments could set it off again and
// again. Each delivery here would trigger if alice had sent it, so the sender alone makes the
// difference. The forms of the sender cover case folding and a match by username with an empty
// login.
TEST(decideTrigger, SenderIsTheBot) {
  for (const char* sender : {R"({"login":"vorna"})", R"({"login":"VORNA"})", R"({"login":"Vorna"})",
                             R"({"login":"","username":"vorna"})"}) {
    SCOPED_TRACE(sender);
    // These bodies are written out because delivery() would bring alice as a sender of its own.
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

// Same rules as for issues, plus requested reviews. An event without a "pull_request" record leads
// to nothing, even if it carries an issue with a mention.
TEST(decideTrigger, PullRequests) {
  // The expected triggers share the number, the URL and the branch of pull(), whose head, not
  // base, gives the branch. Only reason and body vary.
  const auto pr = [](const char* reason, const std::string& body) {
    return want(reason, "pull_request", body, 14, true, "fix/x", kPRURL);
  };
  // An assignment falls back on the "assignees" list, but a requested review goes by the single
  // "requested_reviewer": with bob there, the bot's place in "requested_reviewers" does not count.
  // In the last row a record with nothing but a body still triggers, and the missing members come
  // out as 0 and empty strings, so users of a trigger must be ready for that.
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

// The trigger combines several records. Body and URL come from the comment, the number and the
// pull request flag from the issue, and the branch from a full pull request if one was sent along.
// That is why the number stays 12 next to a pull request numbered 14, and why the branch is
// otherwise empty. A mention in the issue's own body is ignored.
TEST(decideTrigger, IssueComments) {
  // A non-null stub inside the issue is what marks it as a pull request and turns the source into
  // "pull_request_comment".
  const std::string onPR = R"(,"pull_request":{"html_url":"u"})";
  // On a pull request the bot opened, a new comment triggers without a mention, with the reason
  // "reply_on_vorna_pr". This holds neither for the bot's plain issues nor for edited comments, as
  // the rows below show.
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

// Reviews arrive in two shapes. "pull_request_review" with the action "submitted" carries its text
// in "body"; the rejected, approved and comment types with the action "reviewed" carry it in
// "content". Each shape is searched in its own member only, so a mention in the other one is
// ignored, as is one in the pull request's body.
TEST(decideTrigger, Reviews) {
  // Both shapes lead to the same kind of trigger: the source is "pull_request_review" throughout,
  // and number, branch and URL are those of the pull request.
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

// Types that never trigger, such as "push" and the empty one, still report a malformed body, so
// decoding must come before the type is looked at. Returning early for unknown types would break
// this.
TEST(decideTrigger, DecodeErrorsForEveryEventType) {
  for (const char* type : {"push", "issues", "issue_comment", ""}) {
    SCOPED_TRACE(type);
    const Result<Decision> d = decideTrigger(type, R"({"action":"opened","repository":"acme/api"})");
    ASSERT_FALSE(d.ok());  // neither event nor trigger
    EXPECT_EQ(d.error().message, "json: cannot unmarshal string into field repository of type Repository");
  }
  const Result<Decision> d =
      decideTrigger("issues", R"({"action":"opened","issue":{"number":"12","body":"@vorna"}})");
  // The body mentions the bot, yet a number of the wrong type makes the whole delivery an error;
  // no trigger is built from the members that could be read.
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message, "json: cannot unmarshal string into field issue.number of type int64");
}

// The absence of a trigger is a success, not an error: the caller gets a Decision with the event
// in it, even for a body of null.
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
  // The issue and pull request rows leave the body empty and have it filled in by the loop, while
  // the comment and review rows spell out their text. For these the number is 15, that of the pull
  // request they belong to.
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
    // VORNA_FIXTURES_DIR has to expand to a string literal, since it is joined to "/gitea/" by
    // placing the two side by side.
    const std::string body = testing_support::readFile(std::string(VORNA_FIXTURES_DIR "/gitea/") + c.file);
    // An empty file ends the test here with a clear cause instead of a decoding error further
    // down.
    ASSERT_FALSE(body.empty());
    EXPECT_TRUE(isValidJSON(body));
    const Result<Decision> d = decideTrigger(c.eventType, body);
    ASSERT_TRUE(d.ok()) << d.error().message;
    const GiteaEvent& ev = d->event;
    EXPECT_EQ(ev.Repository.FullName, "acme/api");
    EXPECT_EQ(ev.Repository.SSHURL, "git@git.example.test:acme/api.git");
    EXPECT_EQ(ev.Repository.DefaultBranch, "main");
    EXPECT_EQ(ev.Sender.Name(), c.sender);
    // A copy, because the table is const and the body may still have to be filled in.
    Trigger expected = c.trigger;
    if (expected.Body.empty()) {
      ASSERT_TRUE(ev.Issue || ev.PullRequest);
      // The expected body comes from the decoded event itself, so this compares the trigger with
      // the event, not with the file. What it shows is that the text reaches the trigger complete
      // and unchanged.
      expected.Body = ev.Issue ? ev.Issue->Body : ev.PullRequest->Body;
      // Guards the step above: if the body were decoded as empty, both sides would be empty and
      // agree. The fixtures that get here all contain a mention, including those triggered by an
      // assignment or a review request.
      EXPECT_NE(expected.Body.find("@vorna"), std::string::npos);
    }
    EXPECT_EQ(describe(d->trigger), describe(expected));
  }
}
