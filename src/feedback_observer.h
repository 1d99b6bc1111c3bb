// The workers' side of feedback on Gitea: a failed job becomes the failure
// comment on its issue or pull request. A failure text may name the job's
// workspace (git's do), which the comment shows as <workspace>: the observer
// learns it from the job's runner, which its runner factory wraps.
//
//   FeedbackObserver failures(feedback, cfg.WorkspaceRoot);
//   Workers workers(cfg, queue, {&failures}, failures.runnerFactory());
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "feedback.h"
#include "workers.h"

class FeedbackObserver final : public JobObserver {
 public:
  // `workspaceRoot` as configured (empty: the system's temporary directory).
  // The feedback must outlive the object.
  FeedbackObserver(Feedback& feedback, const std::string& workspaceRoot);

  // Queues the failure comment of a failed job; nothing for one that succeeded.
  void jobFinished(const Job& job, const Status& outcome, Duration elapsed) override;

  // Runners made by `inner` (without one: ProcessRunner, as Workers makes
  // them), each telling this object where its job's workspace is.
  RunnerFactory runnerFactory(RunnerFactory inner = {});

 private:
  class Runner;
  void workspaceMade(const Job& job, const std::string& path);

  Feedback& feedback_;
  std::string root_;  // absolute
  std::mutex mu_;
  // The workspaces of the jobs running now, by the job the worker holds.
  std::map<const Job*, std::string> workspaces_;
};
