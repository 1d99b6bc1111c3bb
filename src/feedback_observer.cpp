#include "feedback_observer.h"

#include <filesystem>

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
    case JobEnd::Failed:
      feedback_.reportFailure(job.Event.Repository.FullName, job.Trigger.Number,
                              FailureReport{outcome.elapsed, outcome.failure, outcome.workspace, root_, {}});
      return;
  }
}
