#include "feedback_observer.h"

#include <filesystem>

#include "partial_work.h"

namespace {

// As the job's workspace is named in the outcome; a path that cannot be made
// absolute stays as it is.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

}  // namespace

FeedbackObserver::FeedbackObserver(Feedback& feedback, const std::string& workspaceRoot)
    : feedback_(feedback), root_(absolutePath(workspaceRoot.empty() ? systemTempDir() : workspaceRoot)) {}

void FeedbackObserver::jobFinished(const Job& job, const JobOutcome& outcome) {
  // The token and the webhook secret are added by Feedback itself.
  switch (outcome.end) {
    case JobEnd::Done:
      return;
    case JobEnd::Interrupted:
      feedback_.reportInterrupted(job.Event.Repository.FullName, job.Trigger.Number);
      return;
    case JobEnd::Failed: {
      FailureReport report;
      report.Elapsed = outcome.elapsed;
      report.Failure = outcome.failure;
      report.WorkspacePath = outcome.workspace;
      report.WorkspaceRoot = root_;
      report.SavedBranch = outcome.savedBranch;
      if (!outcome.savedBranch.empty())
        report.SavedBranchURL = branchPageURL(job.Event.Repository.HTMLURL, outcome.savedBranch);
      feedback_.reportFailure(job.Event.Repository.FullName, job.Trigger.Number, report);
      return;
    }
  }
}
