// Who may summon the bot: the allow-list (VORNA_ALLOWED_USERS) and the push
// gate (VORNA_REQUIRE_PUSH), which reads the sender's right to push from the
// delivery itself. Pure: no I/O.
#pragma once

#include "gitea/events.h"
#include "settings/config.h"
#include "webhook/triggers.h"

// What the delivery shows about the sender's right to push.
enum class PushAccess { Able, Unable, NotShown };

// Gitea fills repository.permissions for the sender on comments (created,
// edited), assignments, review requests and new issues and pull requests
// (whose author is the sender); for the item's author on edits of an issue or
// pull request and on every submitted review, which then show the sender's
// right only when the sender is that author (same login, ignoring ASCII case).
// A delivery without permissions, or without "push", shows nothing.
PushAccess senderPushAccess(EventKind kind, const GiteaEvent& event);

enum class SenderVerdict {
  Allowed,
  NotListed,     // VORNA_ALLOWED_USERS is set and does not name the sender
  NoPushAccess,  // the gate is on and the delivery shows the sender cannot push
  // The gate is on, the delivery cannot show the sender's right, and no list
  // vouches for the sender.
  PushAccessNotShown,
};

// Both checks when both are set: the sender must be listed and must not be
// shown unable to push; a listed sender passes where the delivery cannot show it.
SenderVerdict judgeSender(const Config& cfg, EventKind kind, const GiteaEvent& event);

// The end of the skip line for a refused sender: "sender may not summon vorna",
// with " (no push access)" or " (the delivery does not show whether the sender
// can push)" for the gate.
const char* refusalText(SenderVerdict verdict);
