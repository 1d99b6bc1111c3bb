// The records a Gitea webhook delivery decodes into, the JSON validity test and
// decoder, and the rules that decide whether the bot was summoned. Pure: no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

struct User {
  std::string Login;
  std::string Username;
  std::int64_t ID = 0;

  // The shown name: the login, else the user name (which may be empty too).
  const std::string& Name() const { return Login.empty() ? Username : Login; }
};

struct Repository {
  std::string FullName;  // owner/name
  std::string Name;
  std::string SSHURL;
  std::string CloneURL;
  std::string HTMLURL;
  std::string DefaultBranch;
  ::User Owner;
};

struct PullRefStub {
  std::string HTMLURL;  // only its presence is used
};

struct Issue {
  std::int64_t Number = 0;
  std::string Title;
  std::string Body;
  ::User User;  // the author
  std::string State;
  std::string HTMLURL;
  std::optional<::PullRefStub> PullRequest;  // present: the issue is a pull request
  std::vector<::User> Assignees;
};

struct PRBranch {
  std::string Ref;  // the branch name
  std::string SHA;
};

struct PullRequest {
  std::int64_t Number = 0;
  std::string Title;
  std::string Body;
  ::User User;
  std::string State;
  std::string HTMLURL;
  ::PRBranch Head;
  ::PRBranch Base;
  std::vector<::User> Assignees;
  std::vector<::User> RequestedReviewers;
};

struct Comment {
  std::int64_t ID = 0;
  std::string Body;
  ::User User;
  std::string HTMLURL;
};

struct Review {
  std::string Body;
  ::User User;
  std::string State;
  std::string Type;     // what Gitea sends: "pull_request_review_approved", ...
  std::string Content;  // what Gitea sends as the review's text
};

struct ChangedString {
  std::string From;  // the value before the edit
};

struct Changes {
  std::optional<::ChangedString> Body;
  std::optional<::ChangedString> Title;
};

struct GiteaEvent {
  std::string Action;
  ::User Sender;
  ::Repository Repository;
  std::optional<::Issue> Issue;
  std::optional<::Comment> Comment;
  std::optional<::PullRequest> PullRequest;
  std::optional<::Review> Review;
  std::optional<::User> RequestedReviewer;
  std::optional<::User> Assignee;
  std::optional<::Changes> Changes;
};

struct Trigger {
  std::string Reason;  // "mention", "assigned", "review_requested", "reply_on_vorna_pr"
  std::string Source;  // "issue", "pull_request", "issue_comment", "pull_request_comment", "pull_request_review"
  std::string Body;    // the triggering text, untrimmed
  std::int64_t Number = 0;
  bool IsPR = false;
  std::string BranchHint;  // the pull request's head branch when the payload names it
  std::string HTMLURL;
};

// True when the body is exactly one JSON value (blanks around it allowed),
// nested at most 10,000 deep. Invalid UTF-8 inside strings is allowed.
bool isValidJSON(std::string_view body);

// Decodes a body that passed isValidJSON into a GiteaEvent.
Result<GiteaEvent> decodeEvent(std::string_view body);

struct Decision {
  std::optional<GiteaEvent> event;  // absent only when decoding failed
  std::optional<::Trigger> trigger;
  std::optional<Error> err;
};

// Decodes the body and decides whether (and why) the bot was summoned.
Decision DecideTrigger(std::string_view eventType, std::string_view body);

// The mention test for opened, created and edited items.
bool shouldFireOnBody(std::string_view action, std::string_view body, const std::optional<Changes>& changes);

// The user is the bot (login, else user name, under simple case folding).
bool isVorna(const User& user);

// The text mentions the bot as @vorna.
bool mentionsVorna(std::string_view text);

// Equal under Unicode simple case folding, code point by code point.
bool equalFold(std::string_view a, std::string_view b);

// One unit of work: built by the endpoint, queued by value, then owned by the worker.
struct Job {
  std::string EventType;
  GiteaEvent Event;
  ::Trigger Trigger;
  std::int64_t JournalID = 0;  // its number in the job journal; 0 without one
};
