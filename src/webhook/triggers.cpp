#include "webhook/triggers.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"

namespace {

const RE2& mentionRE() {
  static const RE2 re("(?i)(^|[^a-z0-9_])@vorna\\b");
  return re;
}

bool anyIsVorna(const std::vector<User>& users) {
  for (const User& u : users) {
    if (isVorna(u)) return true;
  }
  return false;
}

Trigger issueTrigger(const char* reason, const Issue& issue) {
  return Trigger{reason, "issue", issue.Body, issue.Number, false, "", issue.HTMLURL};
}

Trigger pullTrigger(const char* reason, const PullRequest& pr) {
  return Trigger{reason, "pull_request", pr.Body, pr.Number, true, pr.Head.Ref, pr.HTMLURL};
}

Trigger reviewTrigger(const std::string& text, const PullRequest& pr) {
  return Trigger{"mention", "pull_request_review", text, pr.Number, true, pr.Head.Ref, pr.HTMLURL};
}

// For "assigned": the delivery's single assignee decides; Gitea itself sends
// none, and then the record's current assignees do.
bool assignedToVorna(const GiteaEvent& ev, const std::vector<User>& assignees) {
  return ev.Assignee ? isVorna(*ev.Assignee) : anyIsVorna(assignees);
}

// The item's label of that name (ASCII case ignored), if it carries one.
const Label* carried(const std::vector<Label>& labels, std::string_view name) {
  for (const Label& l : labels)
    if (equalFoldAscii(l.Name, name)) return &l;
  return nullptr;
}

// What an issue and a pull request share: being assigned to vorna, a mention
// in the body when opened or edited, and the trigger label among the labels
// it carries after a change of them (Gitea does not say which one changed).
template <class Item>
std::optional<Trigger> itemTrigger(const GiteaEvent& ev, const Item& item, std::string_view triggerLabel,
                                   Trigger (*make)(const char* reason, const Item& item)) {
  const std::string& action = ev.Action;
  if (action == "label_updated") {
    const Label* label = triggerLabel.empty() ? nullptr : carried(item.Labels, triggerLabel);
    if (!label) return std::nullopt;
    Trigger t = make("labeled", item);
    t.LabelID = label->ID;
    return t;
  }
  if (action == "assigned") {
    if (assignedToVorna(ev, item.Assignees)) return make("assigned", item);
    return std::nullopt;
  }
  if ((action == "opened" || action == "edited") && shouldFireOnBody(action, item.Body, ev.Changes))
    return make("mention", item);
  return std::nullopt;
}

std::optional<Trigger> chooseTrigger(EventKind kind, const GiteaEvent& ev, std::string_view triggerLabel) {
  const std::string& action = ev.Action;
  switch (kind) {
    case EventKind::Issue:
      if (!ev.Issue) return std::nullopt;
      return itemTrigger(ev, *ev.Issue, triggerLabel, issueTrigger);

    case EventKind::PullRequest: {
      if (!ev.PullRequest) return std::nullopt;
      const PullRequest& pr = *ev.PullRequest;
      if (action == "review_requested") {
        if (ev.RequestedReviewer && isVorna(*ev.RequestedReviewer))
          return pullTrigger("review_requested", pr);
        return std::nullopt;
      }
      return itemTrigger(ev, pr, triggerLabel, pullTrigger);
    }

    case EventKind::Comment: {
      if (!ev.Comment || !ev.Issue) return std::nullopt;
      if (action != "created" && action != "edited") return std::nullopt;
      const Comment& comment = *ev.Comment;
      const Issue& issue = *ev.Issue;
      const bool isPR = issue.PullRequest.has_value();
      // Gitea 1.23 and later send the whole pull request with comments on one.
      const std::string branch = ev.PullRequest ? ev.PullRequest->Head.Ref : "";
      if (shouldFireOnBody(action, comment.Body, ev.Changes)) {
        return Trigger{"mention",      isPR ? "pull_request_comment" : "issue_comment",
                       comment.Body,   issue.Number,
                       isPR,           branch,
                       comment.HTMLURL};
      }
      if (action == "created" && isPR && isVorna(issue.User)) {
        return Trigger{"reply_on_vorna_pr", "pull_request_comment", comment.Body, issue.Number, true, branch,
                       comment.HTMLURL};
      }
      return std::nullopt;
    }

    case EventKind::Review:
      if (!ev.Review || !ev.PullRequest) return std::nullopt;
      if (action == "submitted" && mentionsVorna(ev.Review->Body))
        return reviewTrigger(ev.Review->Body, *ev.PullRequest);
      return std::nullopt;

    case EventKind::ReviewVerdict:
      if (!ev.Review || !ev.PullRequest) return std::nullopt;
      if (action == "reviewed" && mentionsVorna(ev.Review->Content))
        return reviewTrigger(ev.Review->Content, *ev.PullRequest);
      return std::nullopt;

    case EventKind::Other:
      break;
  }
  return std::nullopt;
}

}  // namespace

EventKind eventKind(std::string_view eventType) {
  if (eventType == "issues") return EventKind::Issue;
  if (eventType == "pull_request") return EventKind::PullRequest;
  if (eventType == "issue_comment") return EventKind::Comment;
  if (eventType == "pull_request_review") return EventKind::Review;
  if (eventType == "pull_request_approved" || eventType == "pull_request_rejected" ||
      eventType == "pull_request_comment")
    return EventKind::ReviewVerdict;
  return EventKind::Other;
}

bool isVorna(const User& user) {
  return equalFold(user.Login, "vorna") || equalFold(user.Username, "vorna");
}

bool mentionsVorna(std::string_view text) {
  // A match needs "@vorna" in some mix of cases (none of these letters folds
  // to anything beyond ASCII), so the expression runs only around each such
  // candidate, never over the whole text: a long body that holds an address
  // like dave@vorna.example costs a few bytes' matching, not the body's.
  // Whatever matches starts at most one character (4 bytes) before the '@'
  // and ends with the letters; the word boundary after them and the start of
  // text are judged on the whole text, which RE2 keeps as the context of a
  // bounded match, so each window answers as the whole text would there.
  const re2::StringPiece whole(text.data(), text.size());
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at + 6 > text.size()) break;
    bool candidate = true;
    for (std::size_t k = 0; candidate && k < 5; ++k)
      candidate = (static_cast<unsigned char>(text[at + 1 + k]) | 0x20) == "vorna"[k];
    if (!candidate) continue;
    const std::size_t from = at < 4 ? 0 : at - 4;
    const std::size_t to = std::min(text.size(), at + 7);
    if (mentionRE().Match(whole, from, to, RE2::UNANCHORED, nullptr, 0)) return true;
  }
  return false;
}

bool shouldFireOnBody(std::string_view action, std::string_view body, const std::optional<Changes>& changes) {
  if (!mentionsVorna(body)) return false;
  if (action != "edited") return true;
  if (!changes || !changes->Body) return false;
  return !mentionsVorna(changes->Body->From);
}

Result<Decision> decideTrigger(std::string_view eventType, std::string_view body, DecodeOptions options,
                               std::string_view triggerLabel) {
  Decision d;
  // The labels are read only for the trigger label, so that without it decoding is as it always was.
  options.labels = !triggerLabel.empty();
  if (Status decoded = decodeEventInto(body, d.event, options); !decoded.ok()) return decoded.error();
  // Nothing the bot does itself summons it.
  if (!isVorna(d.event.Sender)) d.trigger = chooseTrigger(eventKind(eventType), d.event, triggerLabel);
  return d;
}
