// What vorna says on Gitea by itself: the reaction eyes on what summoned it,
// and comments when a job failed, the queue was full or a job was cut short.
// One thread makes the calls, from a bounded queue; the methods below only
// queue and return at once, so request and worker threads never wait for Gitea.
//
// Every call ends in exactly one log line:
//   [feedback] reaction eyes on acme/widgets#12 comment 345: 201
//   [feedback] reaction eyes on acme/widgets#12: 200
//   [feedback] failure comment on acme/widgets#12: 201
//   [feedback] busy comment on acme/widgets#12: 201
//   [feedback] interrupted comment on acme/widgets#12: 201
//   [feedback] budget comment on acme/widgets#12: 201
//   [feedback] token check GET /api/v1/user: 200, the token belongs to vorna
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
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "feedback_text.h"
#include "gitea_api.h"

struct FeedbackOptions {
  std::size_t Capacity = 1024;  // calls waiting; the one being made is not counted
  // Texts no comment may show besides the token (which is always added): the webhook secret.
  std::vector<std::string> Secrets;
  // The clock of the busy comments' hour; empty: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> Now;
  // Told how each call ended (for the operator's metrics), from the thread
  // that ended it: kind "reaction", "failure_comment", "busy_comment",
  // "interrupted_comment", "budget_comment" or "token_check"; outcome "ok" (a 2xx answer),
  // "refused" (another status), "failed" (no answer, or no call could be
  // made), "dropped" (the queue was full, or the service stopped first) or
  // "skipped" (a busy comment within the hour, a budget comment the same day). Empty: nobody is.
  std::function<void(std::string_view kind, std::string_view outcome)> Counted;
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
  // GET /api/v1/user: logs whether the token works and whose it is; a login
  // other than vorna (ASCII letters in any case) is a warning.
  void checkToken();

  // Blocks until every call queued before has ended.
  void drain();
  // The same for at most `limit`; false when calls were left then.
  bool drain(std::chrono::milliseconds limit);

 private:
  enum class Kind { ReactComment, ReactItem, Failure, Busy, Interrupted, TokenCheck, Budget };
  struct Call {
    Kind kind;
    std::string repo;
    std::int64_t number = 0;
    std::int64_t commentId = 0;
    std::size_t waiting = 0;
    FailureReport report;
    std::string budget{};  // Budget: the daily budget as the comment gives it
  };

  static std::string describe(const Call& call);
  bool push(Call call);
  void run(std::stop_token stop);
  // The outcome, as FeedbackOptions::Counted names it.
  const char* make(const Call& call, std::stop_token stop);
  void count(const Call& call, std::string_view outcome) const;
  std::chrono::steady_clock::time_point now() const;

  GiteaApi api_;
  FeedbackOptions opts_;

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Call> queue_;
  bool making_ = false;  // a call is being made

  std::mutex busyMu_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastBusy_;  // "owner/repo#N", lower case

  std::map<std::string, std::string> lastBudget_;  // "owner/repo#N", lower case -> the day; under busyMu_

  std::jthread thread_;  // last: stopped and joined before the members above go
};
