#include "feedback_observer.h"

#include <filesystem>
#include <memory>
#include <utility>

namespace {

// The failure texts name paths as the job made them absolute (git's clone
// target), so the same is done here; a path that cannot be made absolute
// stays as it is.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

}  // namespace

// Passes everything to the runner it wraps, and tells the observer the
// job's workspace on the way.
class FeedbackObserver::Runner final : public JobRunner {
 public:
  Runner(std::unique_ptr<JobRunner> inner, FeedbackObserver& observer, const Job& job)
      : inner_(std::move(inner)), observer_(observer), job_(job) {}

  void log(std::string_view message) override { inner_->log(message); }
  Status shell(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
               const CommandScope& scope) override {
    return inner_->shell(dir, name, args, scope);
  }
  ProcessOutcome run(const SpawnOptions& options, Deadline deadline) override {
    return inner_->run(options, deadline);
  }
  void workspaceMade(const std::string& path) override {
    inner_->workspaceMade(path);
    observer_.workspaceMade(job_, path);
  }

 private:
  std::unique_ptr<JobRunner> inner_;
  FeedbackObserver& observer_;
  const Job& job_;
};

FeedbackObserver::FeedbackObserver(Feedback& feedback, const std::string& workspaceRoot)
    : feedback_(feedback), root_(absolutePath(workspaceRoot.empty() ? systemTempDir() : workspaceRoot)) {}

RunnerFactory FeedbackObserver::runnerFactory(RunnerFactory inner) {
  if (!inner) {
    inner = [](const Job&, std::string linePrefix, ChildSet& children) -> std::unique_ptr<JobRunner> {
      return std::make_unique<ProcessRunner>(std::move(linePrefix), &children);
    };
  }
  return [this, inner = std::move(inner)](const Job& job, std::string linePrefix,
                                          ChildSet& children) -> std::unique_ptr<JobRunner> {
    return std::make_unique<Runner>(inner(job, std::move(linePrefix), children), *this, job);
  };
}

void FeedbackObserver::workspaceMade(const Job& job, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  workspaces_[&job] = absolutePath(path);
}

void FeedbackObserver::jobFinished(const Job& job, const Status& outcome, Duration elapsed) {
  std::string workspace;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = workspaces_.find(&job); it != workspaces_.end()) {
      workspace = std::move(it->second);
      workspaces_.erase(it);
    }
  }
  if (outcome.ok()) return;
  // The token and the webhook secret are added by Feedback itself.
  feedback_.reportFailure(job.Event.Repository.FullName, job.Trigger.Number,
                          FailureReport{elapsed, outcome.error().message, workspace, root_, {}});
}
