#include "webhook/sender_gate.h"

#include "base/text.h"
#include "base/utf8.h"

namespace {

bool listed(const Config& cfg, const User& sender) {
  for (const auto& login : cfg.AllowedUsers)
    if (equalFoldAscii(login, sender.Name())) return true;
  return false;
}

// The author of the item a delivery is about, when the delivery carries it.
const User* itemAuthor(EventKind kind, const GiteaEvent& ev) {
  if (kind == EventKind::Issue) return ev.Issue ? &ev.Issue->User : nullptr;
  return ev.PullRequest ? &ev.PullRequest->User : nullptr;
}

// Whether repository.permissions was computed for the sender.
bool permissionsAreTheSenders(EventKind kind, const GiteaEvent& ev) {
  switch (kind) {
    case EventKind::Comment:
      return true;
    case EventKind::Issue:
    case EventKind::PullRequest:
      // A label change carries the item's author's, whoever changed the label.
      if (ev.Action == "label_updated" || ev.Action == "label_cleared") return false;
      // On a new item the author is the sender; edits carry the author's.
      if (ev.Action == "opened" || ev.Action == "assigned" || ev.Action == "review_requested") return true;
      break;
    case EventKind::Review:
    case EventKind::ReviewVerdict:
      break;
    case EventKind::Other:
      return false;
  }
  // The item's author's: they are the sender's only when the sender wrote the item.
  const User* author = itemAuthor(kind, ev);
  const std::string& sender = ev.Sender.Name();
  return author && !sender.empty() && equalFoldAscii(author->Name(), sender);
}

}  // namespace

PushAccess senderPushAccess(EventKind kind, const GiteaEvent& event) {
  const auto& perms = event.Repository.Permissions;
  if (!perms || !perms->Push || !permissionsAreTheSenders(kind, event)) return PushAccess::NotShown;
  return *perms->Push ? PushAccess::Able : PushAccess::Unable;
}

SenderVerdict judgeSender(const Config& cfg, EventKind kind, const GiteaEvent& event) {
  const bool vouched = !cfg.AllowedUsers.empty() && listed(cfg, event.Sender);
  if (!cfg.AllowedUsers.empty() && !vouched) return SenderVerdict::NotListed;
  if (!cfg.RequirePush) return SenderVerdict::Allowed;
  switch (senderPushAccess(kind, event)) {
    case PushAccess::Able:
      return SenderVerdict::Allowed;
    case PushAccess::Unable:
      return SenderVerdict::NoPushAccess;
    case PushAccess::NotShown:
      break;
  }
  return vouched ? SenderVerdict::Allowed : SenderVerdict::PushAccessNotShown;
}

const char* refusalText(SenderVerdict verdict) {
  switch (verdict) {
    case SenderVerdict::NoPushAccess:
      return "sender may not summon vorna (no push access)";
    case SenderVerdict::PushAccessNotShown:
      return "sender may not summon vorna (the delivery does not show whether the sender can push)";
    default:
      return "sender may not summon vorna";
  }
}
