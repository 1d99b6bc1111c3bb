// Carrying out one job: workspace, clone, branch, prompt, agent. How commands
// are started and where the job's lines go is the runner's business, so that
// a test can run a job without processes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gitea/events.h"
#include "jobs/job.h"
#include "jobs/job_outcome.h"
#include "run/process.h"
#include "settings/config.h"

class DiskWatch;        // run/disk_watch.h
class JobStop;          // job_stop.h
class MirrorCache;      // mirrors.h
class TranscriptStore;  // transcripts.h

class JobRunner {
 public:
  virtual ~JobRunner() = default;
  // One line of the job's log.
  virtual void log(std::string_view message) = 0;
  // A git command as runShell runs it: the command line logged, output
  // captured, in the scope's sandbox when it names one.
  virtual Status shell(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
                       const CommandScope& scope) = 0;
  // The agent, as runProcess runs it.
  virtual ProcessOutcome run(const SpawnOptions& options, Deadline deadline) = 0;
  // The job's id: the marker its commands carry (VORNA_JOB_ID); empty for a
  // runner that has none.
  virtual std::string jobId() const { return {}; }
  // From now on commands start outside the job's steps, which a stop ended:
  // the save of its unfinished work comes after.
  virtual void leaveSteps() {}
  // Told the pull request's head the clone has checked out, before the agent
  // starts (VORNA_COMMIT_STATUS).
  std::function<void(const std::string& sha)> headHook;
  void headKnown(const std::string& sha) {
    if (headHook) headHook(sha);
  }
  // git run as the service, output returned, nothing logged: what the
  // service reads from the clone for itself (runServiceGit).
  virtual Result<std::string> serviceGit(const std::string& dir, const std::vector<std::string>& args);
};

// The real runner: programs started with runShell and runProcess, every line
// the job writes prefixed with `linePrefix` (nothing when it is empty), the
// children in `children` so that a stop reaches them (none: no set), and
// after leaveSteps in `afterSteps` (none: no set). Each
// command belongs to the runner's JobProcesses: what it leaves running is
// ended when it ends, and said so in a "[job] ended ..." line.
class ProcessRunner final : public JobRunner {
 public:
  explicit ProcessRunner(std::string linePrefix = "", ChildSet* children = nullptr,
                         ChildSet* afterSteps = nullptr);
  void log(std::string_view message) override;
  Status shell(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
               const CommandScope& scope) override;
  ProcessOutcome run(const SpawnOptions& options, Deadline deadline) override;
  std::string jobId() const override { return processes_.marker(); }
  void leaveSteps() override { children_ = afterSteps_; }

 private:
  std::string linePrefix_;
  ChildSet* children_;
  ChildSet* afterSteps_;
  JobProcesses processes_;
};

// Carries out one job: done, or failed with the text of the job's FAILED line,
// and where its workspace was. The elapsed time and whether a failure was the
// stop's doing are the caller's to add.
// `progress`, when given, hears of the agent's report as its stream comes.
using AgentProgress = std::function<void(const AgentReport&)>;
// With mirrors (the service's cache of VORNA_REPO_CACHE), the clone comes
// from the repository's mirror when that works. With a stop, the job looks
// for it before each step and after the agent: a job stopped before the agent
// never starts it, and one stopped while it ran ends stopped, its unfinished
// work saved as at the time limit (VORNA_SAVE_PARTIAL). With a disk watch,
// the workspace is watched while the job runs: when it tells the job to end,
// the agent ends as at its time limit, the job fails with the watch's reason,
// and its workspace is not kept. With transcripts (VORNA_RESUME=item), a job
// whose ContinuesJob names a kept session continues it (--resume), and the
// session of a job that ran the agent is kept.
JobOutcome runJob(const Job& job, const Config& cfg, JobRunner& runner, const AgentProgress& progress = {},
                  MirrorCache* mirrors = nullptr, const JobStop* stop = nullptr, DiskWatch* disk = nullptr,
                  const TranscriptStore* transcripts = nullptr);
