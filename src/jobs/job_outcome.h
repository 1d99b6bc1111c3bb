// How one job ended, decided once by the worker that ran it and handed as one
// record to everything that reports on jobs (the log, the journal, feedback on
// Gitea, the status page and metrics), so that none of them has to guess.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "jobs/agent_report.h"
#include "run/egress_summary.h"

enum class JobEnd {
  Done,
  Failed,       // the job's own failure: the agent, the clone, the time limit
  Interrupted,  // cut short by the stop of the service
  Stopped,      // ended on Gitea by a stop command
};

struct JobOutcome {
  JobEnd end = JobEnd::Done;
  // What went wrong, as the job's log line gives it; empty when done.
  std::string failure;
  // The job's workspace as an absolute path; empty when none was made.
  std::string workspace;
  Duration elapsed{};
  // What the agent reported of its run, when its report is read.
  std::optional<AgentReport> report;
  // The branch of the clone's remote that the agent's unfinished work was
  // pushed to at the time limit or at a stop (VORNA_SAVE_PARTIAL), such as
  // "vorna/wip/12-<job id>"; empty when nothing was saved.
  std::string savedBranch;
  // Stopped: the login of whoever sent the stop command.
  std::string stoppedBy;
  // The blob id of the repository's file the job ran with; empty: none.
  std::string repoConfigBlob;
  // Sentences for the repository's owner (the file's warnings), shown in the
  // tracking comment.
  std::vector<std::string> notices;
  // Set when the job ended on purpose before the agent ("disabled by
  // .gitea/vorna.yaml"); the end is then Done.
  std::string skipped;
  // The journal's number of the job whose agent session this one continued; 0: none.
  std::int64_t resumedFrom = 0;
  // With VORNA_EGRESS=allowlist: what the job's connections through the proxy came to.
  std::optional<EgressSummary> egress;

  // The bound that ended the job, for vorna_job_limit_total: "time",
  // "job_disk", "disk_reserve"; empty when none did.
  std::string limit;

  // With VORNA_COMMIT_STATUS, for a pull request: the head the clone checked
  // out, and the branch's head on the remote once the agent ended; whether
  // the agent started at all.
  std::string firstHead;
  std::string lastHead;
  bool agentRan = false;

  bool done() const { return end == JobEnd::Done; }
};

// An outcome with no workspace and no report.
JobOutcome makeOutcome(JobEnd end, std::string failure = {}, Duration elapsed = {});

// "done", "failed", "interrupted" or "stopped": the names the journal, the status page
// and the metrics use.
std::string_view endName(JobEnd end);
