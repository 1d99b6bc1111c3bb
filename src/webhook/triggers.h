// The rules that decide whether (and why) a delivery summons the bot. Pure: no I/O.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "gitea/event_decoder.h"
#include "gitea/events.h"

// What a delivery is, from its X-Gitea-Event value (compared exactly): the one
// classification that the trigger rules and the skip line both follow.
enum class EventKind {
  Issue,        // "issues"
  PullRequest,  // "pull_request"
  Comment,      // "issue_comment": on an issue or on a pull request
  Review,       // "pull_request_review": a submitted review with its text in "body"
  // "pull_request_approved", "pull_request_rejected", "pull_request_comment":
  // what Gitea really sends for a submitted review, its text in "content".
  ReviewVerdict,
  Other,
};

EventKind eventKind(std::string_view eventType);

struct Decision {
  GiteaEvent event;
  std::optional<::Trigger> trigger;  // absent: the bot was not summoned
};

// Decodes the body and decides whether (and why) the bot was summoned; the
// error is the decoder's. With a trigger label (VORNA_TRIGGER_LABEL), an
// issue's or pull request's label_updated whose item carries it (ASCII case
// ignored) summons with the reason "labeled".
Result<Decision> decideTrigger(std::string_view eventType, std::string_view body, DecodeOptions options = {},
                               std::string_view triggerLabel = {});

// The mention test for opened, created and edited items.
bool shouldFireOnBody(std::string_view action, std::string_view body, const std::optional<Changes>& changes);

// The user is the bot (login, else user name, under simple case folding).
bool isVorna(const User& user);

// The text mentions the bot as @vorna.
bool mentionsVorna(std::string_view text);
