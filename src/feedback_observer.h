// The workers' side of feedback on Gitea: a failed job becomes the failure
// comment on its issue or pull request, a job the stop cut short the
// interrupted comment. A failure text may name the job's workspace (git's
// do), which the comment shows as <workspace>.
//
//   FeedbackObserver comments(feedback, cfg.WorkspaceRoot);
//   Workers workers(cfg, queue, {&comments});
#pragma once

#include <string>

#include "feedback.h"
#include "workers.h"

class FeedbackObserver final : public JobObserver {
 public:
  // `workspaceRoot` as configured (empty: the system's temporary directory).
  // The feedback must outlive the object.
  FeedbackObserver(Feedback& feedback, const std::string& workspaceRoot);

  // Queues the comment of a job that did not succeed; nothing for one that did.
  void jobFinished(const Job& job, const JobOutcome& outcome) override;

 private:
  Feedback& feedback_;
  std::string root_;  // absolute
};
