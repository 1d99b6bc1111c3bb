#include "feedback/feedback_observer.h"

#include <chrono>
#include <filesystem>

#include "jobs/partial_work.h"

namespace {

// As the job's workspace is named in the outcome; a path that cannot be made
// absolute stays as it is.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

}  // namespace

FeedbackObserver::FeedbackObserver(Feedback& feedback, const std::string& workspaceRoot, Duration timeLimit,
                                   std::string failedLabel)
    : feedback_(feedback),
      root_(absolutePath(workspaceRoot.empty() ? systemTempDir() : workspaceRoot)),
      timeLimit_(timeLimit),
      failedLabel_(std::move(failedLabel)) {}

void FeedbackObserver::jobStarted(const Job& job) {
  if (!job.Tracking) return;
  TrackingState working = trackingState(TrackingPhase::Working);
  working.Since = std::chrono::system_clock::now();
  working.TimeLimit = timeLimit_;
  working.ContinuingJob = job.ContinuesJob;
  feedback_.track(job.Tracking, std::move(working));
}

void FeedbackObserver::jobFinished(const Job& job, const JobOutcome& outcome) {
  if (outcome.end == JobEnd::Failed && !failedLabel_.empty())
    feedback_.addLabel(job.Event.Repository.FullName, job.Trigger.Number, failedLabel_);
  // The token and the webhook secret are added by Feedback itself.
  FailureReport failure;
  failure.Elapsed = outcome.elapsed;
  failure.Failure = outcome.failure;
  failure.WorkspacePath = outcome.workspace;
  failure.WorkspaceRoot = root_;
  failure.SavedBranch = outcome.savedBranch;
  if (!outcome.savedBranch.empty())
    failure.SavedBranchURL = branchPageURL(job.Event.Repository.HTMLURL, outcome.savedBranch);
  if (job.Tracking) {
    TrackingState end;
    end.Elapsed = outcome.elapsed;
    end.Failure = failure;
    end.Report = outcome.report;
    end.Skipped = outcome.skipped;
    end.Notices = outcome.notices;
    if (outcome.egress) end.Blocked = outcome.egress->denied;
    switch (outcome.end) {
      case JobEnd::Done:
        end.Phase = TrackingPhase::Finished;
        break;
      case JobEnd::Failed:
        end.Phase = TrackingPhase::Failed;
        break;
      case JobEnd::Interrupted:
        end.Phase = TrackingPhase::Interrupted;
        break;
      case JobEnd::Stopped:
        end.Phase = TrackingPhase::Stopped;
        end.StoppedBy = outcome.stoppedBy;
        break;
    }
    feedback_.track(job.Tracking, std::move(end));
    return;
  }
  switch (outcome.end) {
    case JobEnd::Done:
    // Its sender asked for it, and the stop command's reaction says it happened.
    case JobEnd::Stopped:
      return;
    case JobEnd::Interrupted:
      feedback_.reportInterrupted(job.Event.Repository.FullName, job.Trigger.Number);
      return;
    case JobEnd::Failed:
      feedback_.reportFailure(job.Event.Repository.FullName, job.Trigger.Number, failure);
      return;
  }
}

void trackResumed(Feedback& feedback, Job& job, std::int64_t commentId, std::size_t ahead,
                  std::function<void(std::int64_t)> created) {
  job.Tracking = feedback.tracking(job.Event.Repository.FullName, job.Trigger.Number, trackingIntro(job),
                                   commentId, commentId == 0 ? std::move(created) : nullptr);
  feedback.track(job.Tracking, trackingState(TrackingPhase::QueuedAgain, ahead));
}

void reportInterruptedAtStart(Feedback& feedback, const JournalEntry& entry) {
  const JournalJob& j = entry.Job;
  auto tracking = entry.CommentID != 0
                      ? feedback.tracking(j.Repo, j.Number, TrackingIntro{j.Summoner, j.Reason, j.Branch},
                                          entry.CommentID)
                      : nullptr;
  if (!tracking) {
    feedback.reportInterrupted(j.Repo, j.Number);
    return;
  }
  // When it stopped is not known, only that it did.
  feedback.track(tracking, trackingState(TrackingPhase::Interrupted));
}

void reportStoppedWaiting(Feedback& feedback, const Job& job, const std::string& by) {
  if (!job.Tracking) return;
  TrackingState end = trackingState(TrackingPhase::Stopped);
  end.StoppedBy = by;
  feedback.track(job.Tracking, std::move(end));
}
