// What vorna says on Gitea by itself: the reaction eyes on what summoned it,
// and comments when a job failed, the queue was full or a job was cut short;
// with progress comments on, one tracking comment per job instead, made when
// the summons is accepted and edited as the job moves on (the failure and
// interrupted comments then become its end state).
// One thread makes the calls, from a bounded queue; the methods below only
// queue and return at once, so request and worker threads never wait for Gitea.
//
// Every call ends in exactly one log line:
//   [feedback] reaction eyes on acme/widgets#12 comment 345: 201
//   [feedback] reaction eyes on acme/widgets#12: 200
//   [feedback] reaction +1 on acme/widgets#12 comment 346: 201
//   [feedback] label removal 7 on acme/widgets#12: 204
//   [feedback] failure label on acme/widgets#12: 200
//   [feedback] commit status pending on acme/widgets@1a2b3c4 (vorna): 201
//   [feedback] failure comment on acme/widgets#12: 201
//   [feedback] busy comment on acme/widgets#12: 201
//   [feedback] interrupted comment on acme/widgets#12: 201
//   [feedback] budget comment on acme/widgets#12: 201
//   [feedback] token check GET /api/v1/user: 200, the token belongs to vorna
//   [feedback] tracking comment on acme/widgets#12: 201
//   [feedback] tracking comment 1001 on acme/widgets#12: working: 200
// and on failure, a warning:
//   warning: [feedback] failure comment on acme/widgets#12: 404 "The target couldn't be found."
//   warning: [feedback] reaction eyes on acme/widgets#12: 500 (tried twice)
//   warning: [feedback] reaction eyes on acme/widgets#12: timed out: ... (tried twice)
//   warning: [feedback] token check GET /api/v1/user: 200, the token belongs to "alice", not vorna: ...
// A call the full queue drops, or a busy comment within the hour, is one line instead:
//   warning: [feedback] queue full (1024 calls waiting), dropping reaction eyes on acme/widgets#12
//   [feedback] busy comment on acme/widgets#12: skipped, one was posted less than an hour ago
//   [feedback] budget comment on acme/widgets#12: skipped, one was posted today
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "feedback/feedback_text.h"
#include "gitea/gitea_api.h"

struct FeedbackOptions {
  std::size_t Capacity = 1024;  // calls waiting; the one being made is not counted
  // Texts no comment may show besides the token (which is always added): the webhook secret.
  std::vector<std::string> Secrets;
  // The clock of the busy comments' hour; empty: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> Now;
  // Told how each call ended (for the operator's metrics), from the thread
  // that ended it: kind "reaction", "failure_comment", "busy_comment",
  // "interrupted_comment", "budget_comment" or "token_check" (all of them:
  // Feedback::callKinds()); outcome "ok" (a 2xx answer),
  // "refused" (another status), "failed" (no answer, or no call could be
  // made), "dropped" (the queue was full, or the service stopped first) or
  // "skipped" (a busy comment within the hour, a budget comment the same day). Empty: nobody is.
  // Also "tracking_comment" (one made) and "tracking_edit" (one edited).
  std::function<void(std::string_view kind, std::string_view outcome)> Counted;
  // Progress comments (VORNA_PROGRESS_COMMENT): tracking() hands out handles.
  bool Tracking = false;
};

// The tracking comment of one job: the handle the job carries, through which
// its states reach the comment. Made by Feedback::tracking; its insides
// change only under the Feedback's lock.
class TrackingComment {
 public:
  TrackingComment(std::string repo, std::int64_t number, TrackingIntro intro, std::int64_t commentId,
                  std::function<void(std::int64_t)> created);

 private:
  friend class Feedback;
  const std::string repo_;
  const std::int64_t number_;
  const TrackingIntro intro_;
  const std::function<void(std::int64_t)> created_;  // told the id of the comment made

  std::int64_t id_ = 0;                  // Gitea's id of the comment; 0 until it is made
  bool createFailed_ = false;            // it could not be made: ended states become new comments
  bool gone_ = false;                    // an edit was answered 404: nothing more is sent
  bool queued_ = false;                  // a call for it waits in the queue
  std::optional<TrackingState> newest_;  // given and not yet sent
  std::optional<TrackingPhase> phase_;   // of the newest state given
};

class Feedback {
 public:
  static constexpr std::chrono::hours kBusyInterval{1};  // per item, between busy comments

  // Starts the feedback thread.
  explicit Feedback(GiteaApi api, FeedbackOptions opts = {});
  // Stops the thread: the call being made is cancelled (its line says so),
  // waiting calls are dropped with one warning line that counts them.
  ~Feedback();
  Feedback(const Feedback&) = delete;
  Feedback& operator=(const Feedback&) = delete;

  // `repo` is the delivery's repository.full_name, `number` the or pull request's.
  // Reaction eyes on the comment that summoned vorna.
  void reactToComment(const std::string& repo, std::int64_t number, std::int64_t commentId);
  // Another reaction on a comment: "+1" or "confused", the answers to a command.
  void reactToComment(const std::string& repo, std::int64_t number, std::int64_t commentId,
                      const std::string& content);
  // DELETE of the trigger label (its id) from the item, so that applying it again summons again.
  void removeLabel(const std::string& repo, std::int64_t number, std::int64_t labelId);
  // The label of that name put on the item (VORNA_LABEL_FAILED).
  void addLabel(const std::string& repo, std::int64_t number, const std::string& name);
  // POST /repos/{owner}/{repo}/statuses/{sha}: a commit status of `context`.
  // A 403 is one warning naming the scope write:repository, and the
  // repository's status calls are skipped for kStatusPause after it.
  void commitStatus(const std::string& repo, const std::string& sha, const std::string& state,
                    const std::string& description, const std::string& targetURL, const std::string& context);
  static constexpr std::chrono::hours kStatusPause{1};
  // The tracking comment's link on the item's page (itemURL), once Gitea gave
  // its id; the item's page before, or without one.
  std::string trackingLink(const std::shared_ptr<TrackingComment>& comment, const std::string& itemURL);
  // Reaction eyes on the issue or pull request (every other trigger).
  void reactToItem(const std::string& repo, std::int64_t number);
  // The failure comment (failureCommentText) on the item; the token and
  // FeedbackOptions::Secrets are added to report.Secrets.
  void reportFailure(const std::string& repo, std::int64_t number, FailureReport report);
  // The busy comment, unless one for the same item was queued less than
  // kBusyInterval ago (whatever became of it).
  void reportBusy(const std::string& repo, std::int64_t number, std::size_t waiting);
  // The budget comment (budgetCommentText), unless one for the same item was
  // queued on the same UTC day (`day`, such as "2026-12-25").
  void reportBudgetSpent(const std::string& repo, std::int64_t number, const std::string& budgetText,
                         const std::string& day);
  // The interrupted comment.
  void reportInterrupted(const std::string& repo, std::int64_t number);
  // With FeedbackOptions::Tracking, the handle of a job's tracking comment on
  // the item (null without): nothing is sent before track(). `commentId` is
  // that of a comment made before a restart (0: none yet); `created`, if
  // any, is told the id of a comment made, from the feedback thread.
  std::shared_ptr<TrackingComment> tracking(const std::string& repo, std::int64_t number, TrackingIntro intro,
                                            std::int64_t commentId = 0,
                                            std::function<void(std::int64_t)> created = {});
  // The comment's newest state: queues the call that makes or edits the
  // comment, unless one waits already, which then sends this state instead.
  // A state that comes after an ended one, or that is of an earlier phase
  // than one given before (a queued state that reaches it after the start),
  // is ignored. Once the comment could not be made, a failed or interrupted
  // end is posted as a new comment (the failure or interrupted comment's
  // line and count) and other states are dropped; once an edit was answered
  // 404, nothing more is sent. Does nothing with a null handle.
  void track(const std::shared_ptr<TrackingComment>& comment, TrackingState state);
  // What an accepted summons gets: the reaction eyes on the comment that
  // summoned vorna (commentId not 0) or on the item, and the tracking
  // comment, when there is one, in its queued state.
  void acknowledge(const std::string& repo, std::int64_t number, std::int64_t commentId,
                   const std::shared_ptr<TrackingComment>& tracking, std::size_t ahead);
  bool tracks() const { return opts_.Tracking; }
  // Every kind FeedbackOptions::Counted is told, each once.
  static std::vector<std::string_view> callKinds();

  // GET /api/v1/user: logs whether the token works and whose it is; a login
  // other than vorna (ASCII letters in any case) is a warning.
  void checkToken();

  // Blocks until every call queued before has ended.
  void drain();
  // The same for at most `limit`; false when calls were left then.
  bool drain(std::chrono::milliseconds limit);

  // Stops the thread now, as the destructor would (for an owner whose
  // `created` callbacks reach what goes before the object does).
  void stop();

 private:
  enum class Kind {
    ReactComment,
    ReactItem,
    Failure,
    Busy,
    Interrupted,
    TokenCheck,
    Budget,
    Tracking,
    RemoveLabel,
    AddLabel,
    CommitStatus
  };
  struct Call {
    Kind kind;
    std::string repo;
    std::int64_t number = 0;
    std::int64_t commentId = 0;
    std::size_t waiting = 0;
    FailureReport report;
    std::string budget{};  // Budget: the daily budget as the comment gives it
    std::shared_ptr<TrackingComment> tracking = {};
    const char* countedAs = nullptr;  // the kind it is counted as, when not its own
    std::string reaction{};           // ReactComment: its content; empty: eyes
    std::string label{};              // AddLabel: the label's name; RemoveLabel: its id is commentId
    // CommitStatus: the commit, the state, its description, link and context.
    std::string sha{}, state{}, description{}, targetURL{}, context{};
  };

  // What each kind is called and counted as, and a comment's text: one row each.
  struct KindInfo;
  static const KindInfo& kindOf(Kind kind);
  // "busy comment on acme/api#12": the kind as its log line names it, and the item.
  static std::string describeAs(Kind kind, const std::string& repo, std::int64_t number);
  // With mu_ held for a tracking call.
  static std::string describe(const Call& call);
  // Whether a tracking call makes the comment or edits it, as it is counted; with mu_ held.
  static const char* trackingCounted(const TrackingComment& comment);
  bool push(Call call);
  // Queues call unless `sent` holds its item with a mark that still counts
  // (then its line says "skipped, " + `why`); a dropped call leaves no mark.
  template <class Mark, class Expired>
  void pushOncePerItem(Call call, std::map<std::string, Mark>& sent, Mark mark, Expired expired,
                       std::string_view why);
  void run(std::stop_token stop);
  // The outcome, as FeedbackOptions::Counted names it; null when no call was made.
  const char* make(Call& call, std::stop_token stop);
  const char* makeTracking(Call& call, std::stop_token stop);
  // One request and its log line: "ok", "refused" or "failed". A 2xx answer
  // is handed to beforeLine before its line is written; `status` is set to
  // any answer's.
  const char* request(const std::string& what, const char* method, const std::string& path,
                      const std::string& body, std::stop_token stop,
                      const std::function<void(const ApiResponse&)>& beforeLine = {}, long* status = nullptr);
  void count(const Call& call, std::string_view outcome) const;
  std::chrono::steady_clock::time_point now() const;

  GiteaApi api_;
  FeedbackOptions opts_;

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Call> queue_;
  bool making_ = false;  // a call is being made

  std::mutex busyMu_;
  // "owner/repo#N", lower case: when its last busy comment was queued, and on
  // which day its last budget comment.
  std::map<std::string, std::chrono::steady_clock::time_point> lastBusy_;
  std::map<std::string, std::string> lastBudget_;
  // Repository (lower case) -> until when its commit statuses are skipped after a 403.
  std::map<std::string, std::chrono::steady_clock::time_point> statusPaused_;

  std::jthread thread_;  // last: stopped and joined before the members above go
};
