/*
 * Turns the events of a job's life into calls on one shared Feedback: edits of the job's tracking
 * comment, commit statuses, a label, or a separate comment. A job's start fills in the working
 * state, its checked-out head gets a pending status, and its end replaces both. The tracking
 * handle held in the job decides the route: with one the end is an edit, without one a failure or
 * an interruption becomes its own comment. The free functions cover jobs that reach no such end
 * here: resumed after a restart, found interrupted at start-up, or stopped while waiting.
 */
#include "feedback/feedback_observer.h"

#include <chrono>
#include <filesystem>

#include "jobs/partial_work.h"

namespace {

// As the job's workspace is named in the outcome; a path that cannot be made
// absolute stays as it is.
std::string absolutePath(const std::string& path) {
  // With an error code the call reports a failure here instead of throwing a filesystem_error.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

}  // namespace

// The root is made absolute once, against the working directory of that moment. The comment text
// replaces only absolute directories, so a relative root would stay visible in a failure text.
FeedbackObserver::FeedbackObserver(Feedback& feedback, const std::string& workspaceRoot, Duration timeLimit,
                                   std::string failedLabel)
    : feedback_(feedback),
      root_(absolutePath(workspaceRoot.empty() ? systemTempDir() : workspaceRoot)),
      timeLimit_(timeLimit),
      failedLabel_(std::move(failedLabel)) {}

void FeedbackObserver::jobStarted(const Job& job) {
  if (!job.Tracking) return;
  TrackingState working = trackingState(TrackingPhase::Working);
  // The system clock, not a steady one, because the comment shows this as a UTC time of day.
  working.Since = std::chrono::system_clock::now();
  working.TimeLimit = timeLimit_;
  working.ContinuingJob = job.ContinuesJob;
  feedback_.track(job.Tracking, std::move(working));
}

namespace {

// A commit id as git gives it: 40 or 64 hexadecimal digits.
bool isCommitId(const std::string& sha) {
  // Capital digits are refused, and an empty id fails on its size, so callers need no separate
  // test for an unknown head.
  return (sha.size() == 40 || sha.size() == 64) &&
         sha.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string jobText(const Job& job) {
  return job.JournalID != 0 ? " (job " + std::to_string(job.JournalID) + ")" : "";
}

// The pull request's page wins over the issue's; the result is empty when the event has neither.
std::string itemPage(const Job& job) {
  if (job.Event.PullRequest && !job.Event.PullRequest->HTMLURL.empty()) return job.Event.PullRequest->HTMLURL;
  return job.Event.Issue ? job.Event.Issue->HTMLURL : "";
}

// The end's commit state and description: done success, the agent's failure
// failure, vorna's own before the agent error, a stop warning, an interruption error.
std::pair<const char*, std::string> endStatus(const JobOutcome& o) {
  switch (o.end) {
    case JobEnd::Done:
      return {"success", "vorna finished"};
    case JobEnd::Failed:
      // Both arms spell out the pair type because a braced list cannot be an operand of ?:.
      return o.agentRan ? std::pair<const char*, std::string>{"failure", "vorna's agent failed"}
                        : std::pair<const char*, std::string>{"error", "vorna failed before its agent ran"};
    case JobEnd::Stopped:
      return {"warning", "vorna was stopped by " + o.stoppedBy};
    case JobEnd::Interrupted:
      break;
  }
  return {"error", "vorna was interrupted"};
}

}  // namespace

// The end statuses reuse this context, which is what lets them take the place of the pending one
// on the same commit.
void FeedbackObserver::jobOnHead(const Job& job, const std::string& sha) {
  if (statusContext_.empty() || !isCommitId(sha)) return;
  feedback_.commitStatus(job.Event.Repository.FullName, sha, "pending", "vorna is working" + jobText(job),
                         feedback_.trackingLink(job.Tracking, itemPage(job)), statusContext_);
}

void FeedbackObserver::jobFinished(const Job& job, const JobOutcome& outcome) {
  // No pending is left: the end goes on the branch's head now and on the first one when the agent moved it.
  if (!statusContext_.empty() && isCommitId(outcome.firstHead)) {
    const auto [state, text] = endStatus(outcome);
    const std::string link = feedback_.trackingLink(job.Tracking, itemPage(job));
    const std::string& repo = job.Event.Repository.FullName;
    // If the job began on A and the agent pushed B, both get the end state; if the head is still
    // A, only the call below runs, so A is not reported twice.
    if (isCommitId(outcome.lastHead) && outcome.lastHead != outcome.firstHead)
      feedback_.commitStatus(repo, outcome.lastHead, state, text + jobText(job), link, statusContext_);
    feedback_.commitStatus(repo, outcome.firstHead, state, text + jobText(job), link, statusContext_);
  }
  // Placed before the tracking branch returns, so a failed job gets its label with or without a
  // tracking comment.
  if (outcome.end == JobEnd::Failed && !failedLabel_.empty())
    feedback_.addLabel(job.Event.Repository.FullName, job.Trigger.Number, failedLabel_);
  // The token and the webhook secret are added by Feedback itself.
  FailureReport failure;
  // Filled in for every end, not just a failure: the tracking comment also uses these paths to
  // mask the workspace in the agent's final message.
  failure.Elapsed = outcome.elapsed;
  failure.Failure = outcome.failure;
  failure.WorkspacePath = outcome.workspace;
  failure.WorkspaceRoot = root_;
  failure.SavedBranch = outcome.savedBranch;
  if (!outcome.savedBranch.empty())
    failure.SavedBranchURL = branchPageURL(job.Event.Repository.HTMLURL, outcome.savedBranch);
  if (job.Tracking) {
    TrackingState end;
    // A set elapsed time also makes a stopped job read "Stopped by alice after 3m12s"; unset, it
    // would read "before it started".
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
    // Leaving here keeps a tracked job from also getting a separate failure or interrupted
    // comment.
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

// Stores the handle in the job, so its later start and end edit this same comment. The callback is
// passed on only for id 0, when there is no earlier comment to take up.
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
  // Reached with no recorded comment id or when no handle came back; either way the interruption
  // is still reported, as a separate comment.
  if (!tracking) {
    feedback.reportInterrupted(j.Repo, j.Number);
    return;
  }
  // When it stopped is not known, only that it did.
  feedback.track(tracking, trackingState(TrackingPhase::Interrupted));
}

void reportStoppedWaiting(Feedback& feedback, const Job& job, const std::string& by) {
  if (!job.Tracking) return;
  // Elapsed stays unset, which gives the "before it started" wording.
  TrackingState end = trackingState(TrackingPhase::Stopped);
  end.StoppedBy = by;
  feedback.track(job.Tracking, std::move(end));
}
