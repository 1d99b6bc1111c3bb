// The records a Gitea webhook delivery decodes into and the trigger that
// summoned the bot. Plain data: the decoder is in event_decoder.h, the rules in
// webhook/triggers.h; the job built from both is in jobs/job.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct User {
  std::string Login;
  std::string Username;
  std::int64_t ID = 0;

  // The shown name: the login, else the user name (which may be empty too).
  const std::string& Name() const { return Login.empty() ? Username : Login; }
};

// What one user may do in the repository, as the delivery shows it (whose
// rights these are depends on the kind of delivery). Absent: not shown.
struct Permission {
  std::optional<bool> Admin;
  std::optional<bool> Push;
  std::optional<bool> Pull;
};

struct Repository {
  std::string FullName;  // owner/name
  std::string Name;
  std::string SSHURL;
  std::string CloneURL;
  std::string HTMLURL;
  std::string DefaultBranch;
  ::User Owner;
  std::optional<::Permission> Permissions;  // decoded only when asked for
};

struct PullRefStub {
  std::string HTMLURL;  // only its presence is used
};

struct Label {
  std::int64_t ID = 0;
  std::string Name;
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
  std::vector<::Label> Labels;  // decoded only when asked for (a trigger label is set)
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
  std::vector<::Label> Labels;  // decoded only when asked for (a trigger label is set)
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
  std::string Reason;  // "mention", "assigned", "review_requested", "reply_on_vorna_pr", "labeled", "retry"
  std::string
      Source;  // "issue", "pull_request", "issue_comment", "pull_request_comment", "pull_request_review"
  std::string Body;  // the triggering text, untrimmed
  std::int64_t Number = 0;
  bool IsPR = false;
  std::string BranchHint;  // the pull request's head branch when the payload names it
  std::string HTMLURL;
  std::int64_t LabelID = 0;  // "labeled": the trigger label's id, which acceptance removes
};
