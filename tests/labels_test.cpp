// The trigger label (VORNA_TRIGGER_LABEL) as the intake judges Gitea's
// label_updated deliveries (fixtures of Gitea's shape).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "support.h"
#include "webhook/intake.h"

namespace json = boost::json;

namespace {

std::string fixture(const std::string& name) {
  return testing_support::readFile(std::string(VORNA_FIXTURES_DIR) + "/gitea/" + name);
}

// The fixture with `edit` applied to its JSON.
std::string edited(const std::string& name, const std::function<void(json::object&)>& edit) {
  // Parsing throws on malformed text, which fails the calling test. The result is serialized
  // afresh, so its bytes need not match the fixture's layout even where the edit changes little.
  json::value v = json::parse(fixture(name));
  edit(v.as_object());
  return json::serialize(v);
}

}  // namespace

// Each case signs its body, has it judged under its own settings and folds the judgement into one
// string to compare with want.
TEST(TriggerLabel, ALabelUpdatedWhoseItemCarriesTheLabelSummons) {
  struct Case {
    const char* name;
    std::string event, body;
    std::string label;                 // VORNA_TRIGGER_LABEL
    std::vector<std::string> allowed;  // VORNA_ALLOWED_USERS
    bool requirePush = false;          // VORNA_REQUIRE_PUSH
    std::string want;                  // "labeled N": summons with the label's id; else the refusal or "none"
  };
  const std::string issue = fixture("issues-label_updated.json");
  const std::string pr = fixture("pull_request-label_updated.json");
  // Drops the last entry of the list, so the case holds only while the trigger label comes last in
  // the fixture.
  auto withoutIt = edited("issues-label_updated.json",
                          [](json::object& o) { o["issue"].as_object()["labels"].as_array().pop_back(); });
  // The labels stay in the body and only the action changes, so the label's presence alone must
  // not summon.
  auto cleared = edited("issues-label_updated.json", [](json::object& o) { o["action"] = "label_cleared"; });
  // Both name fields change together, so the sender reads as vorna whichever of them is consulted.
  auto byVorna = edited("issues-label_updated.json", [](json::object& o) {
    o["sender"].as_object()["login"] = "vorna";
    o["sender"].as_object()["username"] = "vorna";
  });
  const std::vector<Case> cases = {
      {"the label on the issue", "issues", issue, "vorna", {}, false, "labeled 42"},
      {"in another letter case", "issues", issue, "VORNA", {}, false, "labeled 42"},
      {"the label on a pull request", "pull_request", pr, "Vorna", {}, false, "labeled 42"},
      {"without the label", "issues", withoutIt, "vorna", {}, false, "none"},
      {"another label set", "issues", issue, "needs-vorna", {}, false, "none"},
      {"no trigger label: as before", "issues", issue, "", {}, false, "none"},
      {"all labels cleared", "issues", cleared, "vorna", {}, false, "none"},
      {"vorna as the sender", "issues", byVorna, "vorna", {}, false, "none"},
      {"push gate, sender listed", "issues", issue, "vorna", {"alice"}, true, "labeled 42"},
      {"push gate, sender not listed",
       "issues",
       issue,
       "vorna",
       {"bob"},
       true,
       "sender may not summon vorna"},
      // The permissions are the author's, who may push, but the sender changed the label.
      {"push gate, no list",
       "issues",
       issue,
       "vorna",
       {},
       true,
       "sender may not summon vorna (the delivery does not show whether the sender can push)"},
  };
  for (const Case& c : cases) {
    // All cases fail on the same lines below; the trace tells which one it was.
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.WebhookSecret = "s";
    cfg.TriggerLabel = c.label;
    cfg.AllowedUsers = c.allowed;
    cfg.RequirePush = c.requirePush;
    // The signature covers the exact bytes handed over, under the same secret as the settings, so
    // it has to be computed after any edit to the body.
    const Judgement j = judgeDelivery(cfg, c.event, c.body, hmacSha256Hex("s", c.body));
    // A fault ends the whole test here, leaving the later cases unrun.
    ASSERT_EQ(j.fault, DeliveryFault::None) << j.decodeError;
    std::string got = "none";
    // A refused delivery still carries a trigger, so the refusal is looked at first. With reason
    // "labeled", id 42 and no refusal this gives "labeled 42"; without a trigger it stays "none".
    if (j.trigger)
      got = j.refusal ? *j.refusal : j.trigger->Reason + " " + std::to_string(j.trigger->LabelID);
    EXPECT_EQ(got, c.want);
    // The two fixtures carry different numbers, 12 for the issue and 14 for the pull request.
    if (j.trigger && !j.refusal) {
      EXPECT_EQ(j.trigger->Number, c.event == "issues" ? 12 : 14);
    }
  }
}

TEST(TriggerLabel, WithoutItTheLabelsAreNotReadAtAll) {
  // Labels of a shape no Gitea sends: without the setting the delivery decodes as it always did.
  const std::string body = edited("issues-label_updated.json",
                                  [](json::object& o) { o["issue"].as_object()["labels"] = "not a list"; });
  Config cfg;
  cfg.WebhookSecret = "s";
  const Judgement off = judgeDelivery(cfg, "issues", body, hmacSha256Hex("s", body));
  EXPECT_EQ(off.fault, DeliveryFault::None) << off.decodeError;
  EXPECT_FALSE(off.trigger);
  // The same body and secret again, so the trigger label is the only difference between the two
  // judgements.
  cfg.TriggerLabel = "vorna";
  const Judgement on = judgeDelivery(cfg, "issues", body, hmacSha256Hex("s", body));
  EXPECT_EQ(on.fault, DeliveryFault::Undecodable);
}
