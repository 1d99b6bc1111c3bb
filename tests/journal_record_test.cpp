/*
 * Checks both directions between a webhook delivery and a journal entry. journalRecord takes a
 * decided job, the raw body and its signature and fills the fields to be stored; rebuildJob takes
 * a stored entry and a configuration and gives back a job or the reason for refusing it. The
 * entries are made by hand and no journal file is opened, so each case rests only on its body,
 * signature, event type and configuration. A last test pins the text form of local times.
 */
#include "journal/journal_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "webhook/endpoint.h"
#include "webhook/intake.h"
#include "webhook/triggers.h"

namespace {

const std::string kSecret = "record-secret";

// The sender is pasted in unescaped, so it must not hold a quote or a backslash. The pull
// request's author stays bob whoever sends.
std::string prBody(const std::string& sender = "bob") {
  return R"({"action":"opened","number":7,"pull_request":{"number":7,"title":"Pin libfoo","body":"@vorna review",)"
         R"("html_url":"https://git.example.test/acme/api/pulls/7","user":{"login":"bob"},)"
         R"("head":{"ref":"feature-x","sha":"abc"},"base":{"ref":"main"}},)"
         R"("repository":{"full_name":"acme/api"},"sender":{"login":")" +
         sender + R"("}})";
}

JournalEntry entry(const std::string& body, const std::string& signature,
                   const std::string& event = "pull_request") {
  // Repository, number, title and branch stay at their defaults, so whatever a rebuilt job holds
  // of them was parsed from the body.
  JournalEntry e;
  e.ID = 42;
  e.Job.EventType = event;
  e.Job.Body = body;
  e.Job.Signature = signature;
  return e;
}

}  // namespace

TEST(JournalRecord, KeepsTheDeliveryAndWhatThePageShows) {
  const std::string body = prBody();
  Result<Decision> d = decideTrigger("pull_request", body);
  ASSERT_TRUE(d.ok() && d->trigger);
  const Job job{"pull_request", d->event, *d->trigger};
  // The signature is kept as given, not verified: "sig" is no HMAC of this body.
  const JournalJob r = journalRecord(job, body, "sig");
  EXPECT_EQ(r.EventType, "pull_request");
  EXPECT_EQ(r.Body, body);
  EXPECT_EQ(r.Signature, "sig");
  EXPECT_EQ(r.Repo, "acme/api");
  EXPECT_EQ(r.Number, 7);
  EXPECT_EQ(r.Reason, "mention");
  EXPECT_EQ(r.Summoner, "bob");
  EXPECT_EQ(r.Title, "Pin libfoo");
  EXPECT_EQ(r.Branch, "feature-x");
  EXPECT_EQ(r.HTMLURL, "https://git.example.test/acme/api/pulls/7");
}

TEST(JournalRecord, AJobIsRebuiltOnlyWhenItsDeliveryWouldBeQueuedToday) {
  const std::string body = prBody();
  const std::string signature = hmacSha256Hex(kSecret, body);
  Config allowBob;
  allowBob.WebhookSecret = kSecret;
  // Capitalised on purpose: the body's sender is "bob", and the first case expects a match, so
  // case must not count.
  allowBob.AllowedUsers = {"Bob"};
  Config allowAlice = allowBob;
  allowAlice.AllowedUsers = {"alice"};
  Config rotated = allowBob;
  rotated.WebhookSecret = "the new secret";
  // No allowed users here: the push permission in the delivery has to decide.
  Config gate;
  gate.WebhookSecret = kSecret;
  gate.RequirePush = true;
  const std::string noPush = std::regex_replace(body, std::regex(R"("full_name":"acme/api")"),
                                                R"("full_name":"acme/api","permissions":{"push":false})");
  // Made from noPush, so the two bodies differ only in the flag. Each still needs its own
  // signature, because the HMAC covers the exact bytes.
  const std::string canPush = std::regex_replace(noPush, std::regex(R"("push":false)"), R"("push":true)");
  // Valid JSON, but the number is a string, so parsing succeeds and decoding fails.
  const std::string badNumber = R"({"action":"opened","issue":{"number":"12"}})";
  const std::string quiet = std::regex_replace(body, std::regex("@vorna review"), "looks fine");
  struct Case {
    std::string name;
    Config cfg;
    JournalEntry entry;
    std::string error;  // a pattern of the error; empty: rebuilt
  };
  // The altered body gains just a trailing space: the JSON means the same, yet the signature no
  // longer fits.
  const Case cases[] = {
      {"as accepted", allowBob, entry(body, signature), ""},
      {"secret changed since", rotated, entry(body, signature),
       "its signature does not match VORNA_WEBHOOK_SECRET"},
      {"body changed in the file", allowBob, entry(body + " ", signature),
       "its signature does not match VORNA_WEBHOOK_SECRET"},
      {"signature missing", allowBob, entry(body, ""), "its signature does not match VORNA_WEBHOOK_SECRET"},
      {"sender no longer allowed", allowAlice, entry(body, signature), "sender may not summon vorna"},
      {"push gate, the sender can push", gate, entry(canPush, hmacSha256Hex(kSecret, canPush)), ""},
      {"push gate, the sender cannot push", gate, entry(noPush, hmacSha256Hex(kSecret, noPush)),
       R"(sender may not summon vorna \(no push access\))"},
      {"push gate, not shown", gate, entry(body, signature),
       R"(sender may not summon vorna \(the delivery does not show whether the sender can push\))"},
      {"no trigger", allowBob, entry(quiet, hmacSha256Hex(kSecret, quiet)), "no vorna trigger"},
      {"not JSON", allowBob, entry("{", hmacSha256Hex(kSecret, "{")), "invalid JSON"},
      {"undecodable", allowBob, entry(badNumber, hmacSha256Hex(kSecret, badNumber), "issues"),
       "decode webhook: .+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Job> job = rebuildJob(c.cfg, c.entry);
    if (c.error.empty()) {
      ASSERT_TRUE(job.ok()) << job.error().message;
      EXPECT_EQ(job->JournalID, 42);
      EXPECT_EQ(job->EventType, "pull_request");
      EXPECT_EQ(job->Trigger.Number, 7);
      EXPECT_EQ(job->Trigger.BranchHint, "feature-x");
      EXPECT_EQ(job->Event.Repository.FullName, "acme/api");
    } else {
      ASSERT_FALSE(job.ok());
      // regex_match must cover the whole message, which is why the parentheses in the patterns are
      // escaped.
      EXPECT_TRUE(std::regex_match(job.error().message, std::regex(c.error))) << job.error().message;
    }
  }
}

TEST(JournalRecord, LocalTimeTextHasTheLogsForm) {
  const char* tz = std::getenv("TZ");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = tz ? tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 999 ms past 22:13:20 still prints as :20: the fraction is cut off, not rounded up.
  const WallTime t = WallTime(std::chrono::milliseconds(1'700'000'000'999));
  EXPECT_EQ(localTimeText(t), "2023/11/14 22:13:20");
  if (tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}
