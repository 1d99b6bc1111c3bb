// The one acceptance test of a delivery, as the webhook and the journal's
// resume both use it: each fault in its order, and what a judged delivery
// names.
#include "webhook/intake.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

const std::string kSecret = "intake-secret";

std::string commentBody(const std::string& sender, const std::string& text, bool onPull = false) {
  return R"({"action":"created","issue":{"number":12,"title":"Flaky test","body":"",)" +
         std::string(onPull ? R"("pull_request":{"merged":false},)" : "") +
         R"("user":{"login":"carol"}},"comment":{"id":77,"body":")" + text + R"(","user":{"login":")" +
         sender +
         R"("}},"repository":{"full_name":"acme/api"},)"
         R"("sender":{"login":")" +
         sender + R"("}})";
}

Config config(std::vector<std::string> allowed = {}) {
  Config cfg;
  cfg.WebhookSecret = kSecret;
  cfg.AllowedUsers = std::move(allowed);
  return cfg;
}

}  // namespace

TEST(Intake, JudgesSignatureThenJSONThenPayloadThenTriggerThenSender) {
  const std::string summons = commentBody("dave", "@vorna please fix");
  const std::string chatter = commentBody("dave", "no mention here");
  struct Case {
    const char* name;
    std::string body;
    std::string signature;
    std::vector<std::string> allowed;
    DeliveryFault fault;
    bool triggered;
    bool refused;
  } cases[] = {
      {"unsigned", summons, "", {}, DeliveryFault::MissingSignature, false, false},
      {"signed with another secret",
       summons,
       hmacSha256Hex("other", summons),
       {},
       DeliveryFault::BadSignature,
       false,
       false},
      // Unsigned junk is never parsed: a bad signature wins over bad JSON.
      {"junk, badly signed", "{not json", "00", {}, DeliveryFault::BadSignature, false, false},
      {"junk, signed",
       "{not json",
       hmacSha256Hex(kSecret, "{not json"),
       {},
       DeliveryFault::InvalidJSON,
       false,
       false},
      {"JSON of the wrong shape",
       R"({"issue":"twelve"})",
       hmacSha256Hex(kSecret, R"({"issue":"twelve"})"),
       {},
       DeliveryFault::Undecodable,
       false,
       false},
      {"no mention", chatter, hmacSha256Hex(kSecret, chatter), {}, DeliveryFault::None, false, false},
      {"a summons by someone not allowed",
       summons,
       hmacSha256Hex(kSecret, summons),
       {"erin"},
       DeliveryFault::None,
       true,
       true},
      {"a summons", summons, hmacSha256Hex(kSecret, summons), {"Dave"}, DeliveryFault::None, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Judgement j = judgeDelivery(config(c.allowed), "issue_comment", c.body, c.signature);
    EXPECT_EQ(j.fault, c.fault);
    EXPECT_EQ(j.trigger.has_value(), c.triggered);
    EXPECT_EQ(j.refusal.has_value(), c.refused);
    EXPECT_EQ(j.summons(), c.triggered && !c.refused);
    EXPECT_EQ(j.decodeError.empty(), c.fault != DeliveryFault::Undecodable);
  }
}

TEST(Intake, TheSenderRefusalIsTheSkipLinesText) {
  const std::string summons = commentBody("dave", "@vorna please fix");
  const Judgement j =
      judgeDelivery(config({"erin"}), "issue_comment", summons, hmacSha256Hex(kSecret, summons));
  ASSERT_TRUE(j.refusal);
  EXPECT_EQ(*j.refusal, summonRefusal(config({"erin"}), "issue_comment", j.event).value());
}

TEST(Intake, NamesTheItemTheDeliveryIsAbout) {
  const std::string summons = commentBody("dave", "@vorna please fix", true);
  const std::string chatter = commentBody("dave", "no mention here");
  const Judgement summoned =
      judgeDelivery(config(), "issue_comment", summons, hmacSha256Hex(kSecret, summons));
  ASSERT_TRUE(summoned.trigger);
  EXPECT_EQ(namedItem(summoned).Repo, "acme/api");
  EXPECT_EQ(namedItem(summoned).Number, 12);
  // Not a summons any more: the item still comes from the event.
  const Judgement quiet = judgeDelivery(config(), "issue_comment", chatter, hmacSha256Hex(kSecret, chatter));
  ASSERT_FALSE(quiet.trigger);
  EXPECT_EQ(namedItem(quiet).Repo, "acme/api");
  EXPECT_EQ(namedItem(quiet).Number, 12);
}

TEST(Intake, SignatureIsTheBodysHmacInLowerCaseHex) {
  const std::string body = "{}";
  const std::string good = hmacSha256Hex(kSecret, body);
  EXPECT_TRUE(signatureValid(kSecret, body, good));
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(signatureValid(kSecret, body, upper));
  EXPECT_FALSE(signatureValid(kSecret, body, good.substr(0, 63)));
  EXPECT_FALSE(signatureValid(kSecret, body + " ", good));
}
