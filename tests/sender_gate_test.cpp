// Who may summon: the push gate over real-shaped Gitea deliveries, each kind
// with its repository.permissions, sender and item author changed per row, and
// the gate together with the allow-list.
#include "webhook/sender_gate.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support.h"
#include "webhook/triggers.h"

namespace json = boost::json;

namespace {

json::object fixture(const std::string& file) {
  return json::parse(testing_support::readFile(std::string(VORNA_FIXTURES_DIR "/gitea/") + file)).as_object();
}

// The kinds of summons, each a fixture as Gitea sends it or one step from it.
struct Kind {
  const char* name;
  const char* file;
  const char* eventType;
  void (*change)(json::object&);  // from the fixture to this kind; may be null
  bool sendersPermission;         // false: the item author's
};

void edited(json::object& d) {
  d["action"] = "edited";
  d["changes"] = {{"body", {{"from", "before"}}}};
}

void prAssigned(json::object& d) {
  d["action"] = "assigned";
  d["pull_request"].as_object()["assignees"] = json::array{{{"login", "vorna"}}};
}

void commentMention(json::object& d) {
  d["comment"].as_object()["body"] = "@vorna please bump the lockfile too";
}

void commentEdited(json::object& d) {
  commentMention(d);
  d["action"] = "edited";
  d["changes"] = {{"body", {{"from", "please bump the lockfile too"}}}};
}

const Kind kKinds[] = {
    {"issue opened", "issues-opened.json", "issues", nullptr, true},
    {"issue edited", "issues-opened.json", "issues", edited, false},
    {"issue assigned", "issues-assigned.json", "issues", nullptr, true},
    {"pull request opened", "pull_request-opened.json", "pull_request", nullptr, true},
    {"pull request edited", "pull_request-opened.json", "pull_request", edited, false},
    {"pull request assigned", "pull_request-opened.json", "pull_request", prAssigned, true},
    {"review requested", "pull_request-review_requested.json", "pull_request", nullptr, true},
    {"comment created", "issue_comment-created-pr.json", "issue_comment", commentMention, true},
    {"comment edited", "issue_comment-created-pr.json", "issue_comment", commentEdited, true},
    {"reply on the bot's pull request", "issue_comment-created-pr.json", "issue_comment", nullptr, true},
    {"review requesting changes", "pull_request_rejected-reviewed.json", "pull_request_rejected", nullptr,
     false},
    {"review approving", "pull_request_rejected-reviewed.json", "pull_request_approved", nullptr, false},
    {"review commenting", "pull_request_rejected-reviewed.json", "pull_request_comment", nullptr, false},
};

enum class Push { True, False, Absent };

const char* pushName(Push p) {
  return p == Push::True ? "push true" : p == Push::False ? "push false" : "push absent";
}

json::object& sender(json::object& d) {
  return d["sender"].as_object();
}

// Makes the item's author the sender (the login in other letter case) or
// someone else. The reply row keeps the bot as the author, which it needs.
void setAuthor(json::object& d, bool senderIsAuthor, bool keepAuthor) {
  std::string login(sender(d)["login"].as_string());
  for (char& c : login) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* item : {"issue", "pull_request"}) {
    json::value* v = d.if_contains(item);
    if (!v || !v->is_object() || keepAuthor) continue;
    v->as_object()["user"].as_object()["login"] = senderIsAuthor ? login : "carol";
  }
}

void setPush(json::object& d, Push push) {
  json::object& perms = d["repository"].as_object()["permissions"].as_object();
  if (push == Push::Absent) {
    perms.erase("push");
  } else {
    perms["push"] = push == Push::True;
  }
}

const char* const kQueued = "queued";
const char* const kNoPush = "sender may not summon vorna (no push access)";
const char* const kNotShown =
    "sender may not summon vorna (the delivery does not show whether the sender can push)";
const char* const kNotListed = "sender may not summon vorna";

// The decision for the delivery as the endpoint takes it.
std::string decide(const Config& cfg, const std::string& eventType, const std::string& body) {
  Result<Decision> d = decideTrigger(eventType, body, DecodeOptions{.permissions = cfg.RequirePush});
  if (!d.ok()) return "error: " + d.error().message;
  if (!d->trigger) return "no trigger";
  const SenderVerdict v = judgeSender(cfg, eventKind(eventType), d->event);
  return v == SenderVerdict::Allowed ? kQueued : refusalText(v);
}

}  // namespace

TEST(PushGate, EachKindOfDeliveryByPushAndAuthor) {
  Config gate;
  gate.RequirePush = true;
  int rows = 0;
  for (const Kind& k : kKinds) {
    for (Push push : {Push::True, Push::False, Push::Absent}) {
      for (bool senderIsAuthor : {true, false}) {
        const bool reply = std::string(k.name) == "reply on the bot's pull request";
        SCOPED_TRACE(std::string(k.name) + ", " + pushName(push) + ", " +
                     (reply            ? "the bot is the author"
                      : senderIsAuthor ? "the sender is the author"
                                       : "the sender is not the author"));
        json::object d = fixture(k.file);
        if (k.change) k.change(d);
        setAuthor(d, senderIsAuthor, reply);
        setPush(d, push);
        const std::string body = json::serialize(d);

        // Whose permission the delivery shows decides whether it tells about the sender.
        const bool tells = k.sendersPermission || (senderIsAuthor && !reply);
        const char* want = !tells                ? kNotShown
                           : push == Push::True  ? kQueued
                           : push == Push::False ? kNoPush
                                                 : kNotShown;
        EXPECT_EQ(decide(gate, k.eventType, body), want);
        // Without the gate every one of them is queued, whatever it shows.
        EXPECT_EQ(decide(Config{}, k.eventType, body), kQueued);
        ++rows;
      }
    }
  }
  EXPECT_EQ(rows, 13 * 3 * 2);
}

TEST(PushGate, WhatShowsNothing) {
  Config gate;
  gate.RequirePush = true;
  const auto comment = [](void (*change)(json::object&)) {
    json::object d = fixture("issue_comment-created-pr.json");
    commentMention(d);
    change(d);
    return json::serialize(d);
  };
  struct Case {
    const char* name;
    const char* eventType;
    std::string body;
    const char* want;
  };
  const Case cases[] = {
      {"no permissions record", "issue_comment",
       comment([](json::object& d) { d["repository"].as_object().erase("permissions"); }), kNotShown},
      {"permissions null", "issue_comment",
       comment([](json::object& d) { d["repository"].as_object()["permissions"] = nullptr; }), kNotShown},
      {"permissions empty", "issue_comment",
       comment([](json::object& d) { d["repository"].as_object()["permissions"] = json::object{}; }),
       kNotShown},
      {"push null", "issue_comment", comment([](json::object& d) {
         d["repository"].as_object()["permissions"].as_object()["push"] = nullptr;
       }),
       kNotShown},
      {"only admin, and admin is not push", "issue_comment", comment([](json::object& d) {
         d["repository"].as_object()["permissions"] = {{"admin", true}, {"pull", true}};
       }),
       kNotShown},
      {"keys in other letter case", "issue_comment", comment([](json::object& d) {
         d["repository"].as_object().erase("permissions");
         d["repository"].as_object()["Permissions"] = {{"PUSH", false}};
       }),
       kNoPush},
      {"a later push wins", "issues",
       "{\"action\":\"opened\",\"issue\":{\"number\":1,\"body\":\"@vorna\",\"user\":{\"login\":\"alice\"}},"
       "\"repository\":{\"permissions\":{\"push\":false,\"push\":true}},\"sender\":{\"login\":\"alice\"}}",
       kQueued},
      {"a sender without a login is nobody's author", "issues",
       "{\"action\":\"edited\",\"issue\":{\"number\":1,\"body\":\"@vorna\",\"user\":{\"login\":\"\"}},"
       "\"changes\":{\"body\":{\"from\":\"\"}},\"repository\":{\"permissions\":{\"push\":true}},\"sender\":{}"
       "}",
       kNotShown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide(gate, c.eventType, c.body), c.want);
  }
}

TEST(PushGate, TogetherWithTheAllowList) {
  // alice: a comment (her own permission shows), a review of the bot's pull
  // request (it cannot show hers); mallory: the same comment.
  const auto delivery = [](const char* file, const char* login, Push push) {
    json::object d = fixture(file);
    if (std::string(file) == "issue_comment-created-pr.json") commentMention(d);
    sender(d)["login"] = login;
    setPush(d, push);
    return json::serialize(d);
  };
  const char* const comment = "issue_comment-created-pr.json";
  const char* const review = "pull_request_rejected-reviewed.json";
  struct Case {
    bool gate;
    const char* file;
    const char* eventType;
    const char* login;
    Push push;
    const char* want;
  };
  const Case cases[] = {
      {true, comment, "issue_comment", "alice", Push::True, kQueued},
      {true, comment, "issue_comment", "Alice", Push::False, kNoPush},   // listed, but shown unable
      {true, comment, "issue_comment", "alice", Push::Absent, kQueued},  // vouched for by the list
      {true, review, "pull_request_rejected", "alice", Push::False, kQueued},
      {true, comment, "issue_comment", "mallory", Push::True, kNotListed},
      {true, review, "pull_request_rejected", "mallory", Push::True, kNotListed},
      {false, comment, "issue_comment", "alice", Push::False, kQueued},
      {false, comment, "issue_comment", "mallory", Push::True, kNotListed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.gate ? "gate, " : "no gate, ") + c.file + ", " + c.login + ", " +
                 pushName(c.push));
    Config cfg;
    cfg.AllowedUsers = {"alice"};
    cfg.RequirePush = c.gate;
    EXPECT_EQ(decide(cfg, c.eventType, delivery(c.file, c.login, c.push)), c.want);
  }
}
