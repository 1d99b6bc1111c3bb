// The workers' side of feedback on Gitea. Without a tracking comment, a failed
// job becomes the failure comment on its issue or pull request and a job the
// stop cut short the interrupted comment; with one (progress comments on),
// the job's start and end are its edits. A failure text may name the job's
// workspace (git's do), which the comment shows as <workspace>.
//
//   FeedbackObserver comments(feedback, cfg.WorkspaceRoot, cfg.JobTimeout);
//   Workers workers(cfg, queue, {&comments});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "feedback/feedback.h"
#include "jobs/workers.h"
#include "journal/journal.h"

class FeedbackObserver final : public JobObserver {
 public:
  // `workspaceRoot` as configured (empty: the system's temporary directory);
  // `timeLimit` the agent's, as the working state shows it. The feedback
  // must outlive the object.
  // `failedLabel`, when not empty, is put on the item of a job that failed (VORNA_LABEL_FAILED).
  FeedbackObserver(Feedback& feedback, const std::string& workspaceRoot, Duration timeLimit = {},
                   std::string failedLabel = "");

  // With VORNA_COMMIT_STATUS: the statuses of a pull request's job, of this context.
  void setCommitStatus(std::string context) { statusContext_ = std::move(context); }

  // The tracking comment's working state.
  void jobStarted(const Job& job) override;
  // With commit statuses: pending on the head the job checked out.
  void jobOnHead(const Job& job, const std::string& sha) override;
  // The tracking comment's end state; without one, the comment of a job that
  // did not succeed, and nothing for one that did.
  void jobFinished(const Job& job, const JobOutcome& outcome) override;

 private:
  Feedback& feedback_;
  std::string root_;  // absolute
  Duration timeLimit_;
  std::string failedLabel_;
  std::string statusContext_;  // empty: no commit statuses
};

// A job queued again after a restart, `ahead` jobs before it: its tracking
// comment, the one made before (commentId) or a new one whose id `created`
// is told, says so. Nothing without progress comments.
void trackResumed(Feedback& feedback, Job& job, std::int64_t commentId, std::size_t ahead,
                  std::function<void(std::int64_t)> created);

// A job found running at start-up: its tracking comment, when it has one and
// progress comments are on, shows it interrupted; otherwise the interrupted
// comment is posted.
void reportInterruptedAtStart(Feedback& feedback, const JournalEntry& entry);

// A waiting job a stop command took out of the queue, `by` its sender: its
// tracking comment, when it has one, shows it stopped before it started.
void reportStoppedWaiting(Feedback& feedback, const Job& job, const std::string& by);
