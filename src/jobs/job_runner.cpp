#include "jobs/job_runner.h"

#include <fcntl.h>

#include <filesystem>
#include <optional>

#include "base/line_rate.h"
#include "base/log.h"
#include "base/plain_file.h"
#include "base/text.h"
#include "jobs/agent_stream.h"
#include "jobs/job_stop.h"
#include "jobs/mirrors.h"
#include "jobs/partial_work.h"
#include "jobs/prompt.h"
#include "jobs/repo_file.h"
#include "jobs/setup_commands.h"
#include "jobs/transcripts.h"
#include "run/disk_watch.h"
#include "run/egress_proxy.h"
#include "run/sandbox_plan.h"
#include "run/ssh_agent.h"
#include "run/workspace.h"

ProcessRunner::ProcessRunner(std::string linePrefix, ChildSet* children, ChildSet* afterSteps)
    : linePrefix_(std::move(linePrefix)), children_(children), afterSteps_(afterSteps) {}

void ProcessRunner::log(std::string_view message) {
  if (linePrefix_.empty()) {
    logLine(message);
  } else {
    logLine(linePrefix_ + std::string(message));
  }
}

Status ProcessRunner::shell(const std::string& dir, const std::string& name,
                            const std::vector<std::string>& args, const CommandScope& scope) {
  ShellOptions options;
  options.log = [this](std::string_view line) { log(line); };
  options.children = children_;
  options.job = &processes_;
  options.scope = scope;
  if (scope.limit) options.limit = *scope.limit;
  return runShell(dir, name, args, options);
}

ProcessOutcome ProcessRunner::run(const SpawnOptions& options, Deadline deadline) {
  SpawnOptions inSet = options;
  inSet.children = children_;
  inSet.job = &processes_;
  ProcessOutcome outcome = runProcess(inSet, deadline);
  if (!outcome.leftovers.empty()) log("[job] " + describeEnded(options.program, outcome.leftovers));
  return outcome;
}

Result<std::string> JobRunner::serviceGit(const std::string& dir, const std::vector<std::string>& args) {
  return runServiceGit(dir, args);
}

namespace {

// The runner a job's commands go through once its sandbox is made: the one
// place that decides where they run. Every command of the job runs in its
// sandbox (none without VORNA_SANDBOX=bwrap), the service's own on a mirror
// as the service.
class SandboxedRunner final : public JobRunner {
 public:
  SandboxedRunner(JobRunner& runner, const JobSandbox* sandbox) : runner_(runner), sandbox_(sandbox) {}
  void log(std::string_view message) override { runner_.log(message); }
  Status shell(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
               const CommandScope& scope) override {
    CommandScope inJob = scope;
    if (!scope.serviceOwn) inJob.sandbox = sandbox_;
    return runner_.shell(dir, name, args, inJob);
  }
  ProcessOutcome run(const SpawnOptions& options, Deadline deadline) override {
    SpawnOptions inJob = options;
    inJob.sandbox = sandbox_;
    return runner_.run(inJob, deadline);
  }
  std::string jobId() const override { return runner_.jobId(); }
  void leaveSteps() override { runner_.leaveSteps(); }
  Result<std::string> serviceGit(const std::string& dir, const std::vector<std::string>& args) override {
    return runner_.serviceGit(dir, args);
  }

 private:
  JobRunner& runner_;
  const JobSandbox* const sandbox_;
};

// Runs the clean-up of a workspace on every way out of runJob.
struct WorkspaceGuard {
  Workspace& workspace;
  JobRunner& runner;
  int keepFailed = 0;
  bool preserve = false;
  ~WorkspaceGuard() {
    auto log = [this](std::string_view line) { runner.log(line); };
    if (preserve) {
      workspace.keep(keepFailed, log);
    } else {
      workspace.remove(log);
    }
  }
};

// The job's commands as a CommandRunner, as the mirror's clone takes them.
CommandRunner commandRunner(JobRunner& runner) {
  return [&runner](const std::string& dir, const std::string& name, const std::vector<std::string>& args,
                   Duration, const CommandScope& scope) { return runner.shell(dir, name, args, scope); };
}

struct BorrowedObjects {
  const WorkspaceGuard& guard;
  const MirrorLease& lease;
  const std::string& repoDir;
  JobRunner& runner;  // the job's, in its sandbox
  ~BorrowedObjects() {
    if (!lease.held() || !guard.preserve || guard.keepFailed <= 0) return;
    if (Status dissociated = dissociate(commandRunner(runner), repoDir); !dissociated.ok())
      runner.log("[job] warn: the kept clone may break once " + lease.mirror() +
                 " is repacked: " + dissociated.error().message);
  }
};

Status cloneInto(const std::string& workspace, const std::string& repoDir, const Job& job,
                 MirrorCache* mirrors, JobRunner& runner, MirrorLease* lease) {
  const std::string& sshURL = job.Event.Repository.SSHURL;
  if (sshURL.empty()) return makeError("repository has no ssh_url; cannot clone");
  // git would read a leading hyphen as an option.
  if (sshURL[0] == '-')
    return makeError("clone: ssh_url " + quote(sshURL) + " begins with a hyphen; refusing to pass it to git");
  // git would get the URL only up to the NUL, and clone what that names.
  if (sshURL.find('\0') != std::string::npos)
    return makeError("clone: ssh_url " + quote(sshURL) +
                     " contains a NUL character; refusing to pass it to git");
  std::error_code ec;
  std::string target = std::filesystem::absolute(repoDir, ec).string();
  if (ec) target = repoDir;
  // From the local mirror when there is a cache, borrowing its objects; over
  // SSH as without one when there is none or the mirror fails.
  LineSink log = [&runner](std::string_view line) { runner.log(line); };
  if (Status cloned = cloneRepository(mirrors, commandRunner(runner), log, workspace, sshURL, target,
                                      job.Event.Repository.DefaultBranch, lease);
      !cloned.ok())
    return wrap("clone", cloned.error());
  return okStatus();
}

// A pull request's head branch, when it can be had; the default branch stays
// checked out otherwise, with a warning. False when the pull request's head
// branch is not what the clone has checked out.
bool checkOutHead(const std::string& repoDir, const Trigger& trig, JobRunner& runner) {
  const CommandScope inJob;
  if (!trig.IsPR || trig.BranchHint.empty()) return true;
  const std::string& branch = trig.BranchHint;
  const std::string shown = escapeControls(branch);  // from the delivery
  if (branch[0] == '-') {
    runner.log("[job] warn: fetch " + shown + ": branch name begins with a hyphen; not passed to git");
  } else if (branch.find('\0') != std::string::npos) {
    runner.log("[job] warn: fetch " + shown + ": branch name contains a NUL character; not passed to git");
  } else if (Status fetched = runner.shell(repoDir, "git", {"fetch", "origin", branch}, inJob);
             !fetched.ok()) {
    runner.log("[job] warn: fetch " + shown + ": " + fetched.error().message);
  } else if (Status switched = runner.shell(repoDir, "git", {"checkout", branch, "--"}, inJob);
             !switched.ok()) {
    // "--" makes the name a branch: without it a file or folder of that name makes it ambiguous.
    runner.log("[job] warn: checkout " + shown + ": " + switched.error().message);
  } else {
    return true;
  }
  return false;
}

// How long an agent has to end after the time limit's SIGTERM when its
// unfinished work is to be saved, so that its tools leave the clone whole.
constexpr Duration kAgentEndGrace = std::chrono::seconds(30);

// The clone's CLAUDE.md as the agent is to be given it; "" when there is
// none. The branch's author wrote it: a link is not followed (it could name
// a file of the service's), and what is not a regular file is left out.
std::string cloneClaudeMd(const std::string& repoDir, JobRunner& runner) {
  // One byte past the bound: where the cut falls inside a character, it shows.
  PlainFile file = readPlainFileAt(AT_FDCWD, repoDir + "/CLAUDE.md", kMaxClaudeMdBytes + 1, OverBound::Cut);
  if (file.state == PlainFile::State::Refused)
    runner.log("warning: [job] CLAUDE.md " + file.reason + "; not given to the agent");
  if (file.state != PlainFile::State::Read) return "";
  return claudeMdText(file.bytes, file.cut);
}

SpawnOptions agentCommand(const std::string& prompt, const std::string& repoDir, const Config& cfg,
                          const std::string& claudeMd) {
  SpawnOptions agent;
  agent.program = "claude";
  agent.args = {"-p", prompt, "--permission-mode", "bypassPermissions"};
  // Only the user's settings: hooks, permissions and MCP servers in the
  // clone's .claude/ are the branch's author's, not the summoner's.
  if (cfg.AgentSettingSources == SettingSources::User) {
    for (const char* arg : {"--setting-sources", "user"}) agent.args.emplace_back(arg);
    if (!claudeMd.empty()) {
      agent.args.emplace_back("--append-system-prompt");
      agent.args.push_back(claudeMd);
    }
  }
  if (cfg.AgentMaxTurns > 0) {
    agent.args.push_back("--max-turns");
    agent.args.push_back(std::to_string(cfg.AgentMaxTurns));
  }
  // Both: with -p the CLI writes its records only when verbose.
  if (cfg.AgentReportOn)
    for (const char* arg : {"--output-format", "stream-json", "--verbose"}) agent.args.emplace_back(arg);
  agent.dir = repoDir;
  agent.env = currentEnvironment();
  setEnv(agent.env, "CLAUDE_CODE_AUTO_MEMORY", "0");
  agent.captureOutput = false;
  // Tools the agent started die with it at the deadline.
  agent.newProcessGroup = true;
  if (cfg.SavePartial) agent.deadlineGrace = kAgentEndGrace;
  return agent;
}

}  // namespace

namespace {

// The failure texts name paths as the job made them absolute (git's clone
// target), so the outcome does too; one that cannot be made absolute stays.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

JobOutcome ended(JobEnd end, std::string failure, std::string workspace) {
  JobOutcome o = makeOutcome(end, std::move(failure));
  o.workspace = std::move(workspace);
  return o;
}

JobOutcome failed(Error error, std::string workspace) {
  return ended(JobEnd::Failed, std::move(error.message), std::move(workspace));
}

bool stopAsked(const JobStop* stop) {
  return stop && stop->requested();
}

JobOutcome stopped(const JobStop& stop, std::string workspace) {
  JobOutcome o = ended(JobEnd::Stopped, "", std::move(workspace));
  o.stoppedBy = stop.by();
  return o;
}

// The agent's work that the remote lacks, pushed to a branch of its own after
// the time limit or a stop ended it; the branch, or empty when nothing was saved.
// Its lines carry the job's tag whether or not the runner adds one.
std::string saveUnfinishedWork(const Job& job, const std::string& repoDir, JobRunner& runner,
                               std::uint64_t saveMax) {
  const Repository& repo = job.Event.Repository;
  const std::string tag =
      "[job " + escapeControls(repo.FullName) + "#" + std::to_string(job.Trigger.Number) + "] ";
  const std::string id = runner.jobId();
  if (id.empty()) {
    logLine("warning: " + tag + "unfinished work not saved: the job has no id to name its branch");
    return "";
  }
  PartialWork work{absolutePath(repoDir), repo.SSHURL, wipBranchName(job.Trigger.Number, id),
                   wipCommitMessage(repo.FullName, job.Trigger.Number)};
  work.maxNewBytes = saveMax;
  Result<std::optional<SavedWork>> saved =
      savePartialWork(work, [&runner](const std::string& dir, const std::string& name,
                                      const std::vector<std::string>& args, Duration limit) {
        // The clone is the agent's: its git runs where the agent ran.
        CommandScope scope;
        scope.limit = limit;
        return runner.shell(dir, name, args, scope);
      });
  if (!saved.ok()) {
    logLine("warning: " + tag + "unfinished work not saved: " + saved.error().message);
    return "";
  }
  if (!saved.value()) return "";
  logLine(tag + savedWorkText(*saved.value()));
  return saved.value()->branch;
}

}  // namespace

namespace {

// The agent's run, its stream read into a report when the setting asks for it.
struct AgentRun {
  ProcessOutcome process;
  std::optional<AgentReport> report;
};

AgentRun runAgent(SpawnOptions agent, Deadline deadline, const Config& cfg, JobRunner& runner,
                  const AgentProgress& progress) {
  if (!cfg.AgentReportOn) return AgentRun{runner.run(agent, deadline), std::nullopt};
  // What the agent prints goes to the log at a bounded rate; what the stream
  // reader itself warns of too.
  LineRate rate([&runner](std::string_view line) { runner.log(line); });
  AgentStream stream([&rate](std::string_view line) { rate.line(line); }, progress, cfg.UnreportedRunUsd);
  agent.onOutputLine = [&stream](std::string_view line) { stream.line(line); };
  AgentRun run{runner.run(agent, deadline), std::nullopt};
  rate.finish();
  if (run.process.droppedLines > 0)
    runner.log("warning: [agent] " + std::to_string(run.process.droppedLines) +
               (run.process.droppedLines == 1 ? " line" : " lines") +
               " of the agent's output over 1 MiB dropped");
  if (!run.process.startError) {
    stream.finish();
    run.report = stream.report();
  }
  return run;
}

// Why the agent failed, as the FAILED line gives it after "claude: ".
Error agentFailure(const AgentRun& run, const Config& cfg) {
  if (run.process.startError) return *run.process.startError;
  std::string text = run.process.failureText();
  // An out-of-memory kill reads "signal: killed" too: say which this was.
  if (run.process.endedByDeadline()) text += " at the time limit (" + shortDuration(cfg.JobTimeout) + ")";
  // The CLI's own num_turns counts differently: the limit is the one we set.
  if (run.report && run.report->subtype == "error_max_turns" && cfg.AgentMaxTurns > 0)
    text += ": the agent reached its turn limit (" + std::to_string(cfg.AgentMaxTurns) + ")";
  return makeError(text);
}

}  // namespace

namespace {

std::string itemTag(const Job& job) {
  return escapeControls(job.Event.Repository.FullName) + "#" + std::to_string(job.Trigger.Number);
}

// The head of the pull request's branch on the remote as it is now, asked as
// the service (the clone's remote is the agent's to change); "" when git cannot say.
std::string remoteHead(const Job& job) {
  const std::string& url = job.Event.Repository.SSHURL;
  const std::string& branch = job.Trigger.BranchHint;
  if (url.empty() || url[0] == '-' || branch.empty() || branch[0] == '-') return "";
  Result<std::string> listed =
      runServiceGit(systemTempDir(), {"ls-remote", "--", url, "refs/heads/" + branch});
  if (!listed.ok()) return "";
  const std::string_view line = trimSpace(listed.value());
  return std::string(line.substr(0, line.find_first_of(" \t")));
}

// The commit the clone is at, or "" when git cannot say.
std::string headCommit(const std::string& repoDir, JobRunner& runner) {
  Result<std::string> head = runner.serviceGit(repoDir, {"rev-parse", "--verify", "--quiet", "HEAD"});
  return head.ok() ? std::string(trimSpace(head.value())) : "";
}

// The kept session the job continues, put into its home; none when the job
// continues none (Job::ContinuesJob) or it cannot be had, with a warning.
std::optional<KeptSession> sessionToResume(const Job& job, const TranscriptStore* transcripts,
                                           const std::string& home, const std::string& repoDir) {
  if (!transcripts || job.ContinuesJob == 0 || home.empty()) return std::nullopt;
  std::optional<KeptSession> kept = transcripts->latest(job.Event.Repository.FullName, job.Trigger.Number);
  const std::string tag = "[resume " + itemTag(job) + "] ";
  if (!kept || kept->job != job.ContinuesJob) {
    logLine("warning: " + tag + "the session of job " + std::to_string(job.ContinuesJob) +
            " is no longer kept; starting a new one");
    return std::nullopt;
  }
  if (Status placed = transcripts->place(*kept, home, absolutePath(repoDir)); !placed.ok()) {
    logLine("warning: " + tag + "the session of job " + std::to_string(kept->job) +
            " cannot be continued: " + placed.error().message + "; starting a new one");
    return std::nullopt;
  }
  logLine(tag + "continuing the session of job " + std::to_string(kept->job));
  return kept;
}

void keepSession(const Job& job, const TranscriptStore& transcripts, const std::string& session,
                 const std::string& head, const std::string& home) {
  const std::string tag = "[resume " + itemTag(job) + "] ";
  if (job.JournalID == 0 || home.empty()) return;
  if (Status kept = transcripts.keep(job.Event.Repository.FullName, job.Trigger.Number, job.JournalID,
                                     session, head, home);
      !kept.ok())
    logLine("warning: " + tag + "the session of job " + std::to_string(job.JournalID) +
            " is not kept: " + kept.error().message);
}

}  // namespace

namespace {

JobOutcome runJobIn(const Job& job, const Config& cfg, JobRunner& runner, const AgentProgress& progress,
                    MirrorCache* mirrors, const JobStop* stop, const SandboxEgress* egress, DiskWatch* disk,
                    const TranscriptStore* transcripts);

// The hosts a job may reach through the egress proxy: the setting's, the
// model's API, Gitea, and the repository's SSH host.
std::vector<EgressRule> egressRules(const Job& job, const Config& cfg) {
  std::vector<EgressRule> rules = cfg.Egress.allow;
  auto add = [&rules](std::string_view url) {
    if (Result<EgressRule> rule = ruleForURL(url); rule.ok()) rules.push_back(rule.value());
  };
  const std::string model = envOr("ANTHROPIC_BASE_URL", "");
  add(model.empty() ? "https://api.anthropic.com" : model);
  if (!cfg.Gitea.URL.empty()) add(cfg.Gitea.URL);
  add(job.Event.Repository.SSHURL);
  return rules;
}

// An allowed loopback address the relay serves inside as well: NO_PROXY sends
// a client there direct.
bool tunnelled(const EgressRule& rule) {
  // The relay's own proxy address is not served twice.
  return !rule.suffix && ruleText(rule) != kEgressProxyInside && rule.host.rfind("127.", 0) == 0 &&
         rule.host.find_first_not_of("0123456789.") == std::string::npos;
}

// This binary, for the relay inside the sandbox.
std::string ownProgram() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : self.string();
}

}  // namespace

JobOutcome runJob(const Job& job, const Config& cfg, JobRunner& runner, const AgentProgress& progress,
                  MirrorCache* mirrors, const JobStop* stop, DiskWatch* disk,
                  const TranscriptStore* transcripts) {
  if (cfg.Sandbox != SandboxMode::Bwrap || !cfg.Egress.on())
    return runJobIn(job, cfg, runner, progress, mirrors, stop, nullptr, disk, transcripts);
  const std::string tag = job.JournalID > 0 ? std::to_string(job.JournalID)
                                            : escapeControls(job.Event.Repository.FullName) + "#" +
                                                  std::to_string(job.Trigger.Number);
  std::vector<EgressRule> rules = egressRules(job, cfg);
  SandboxEgress inside;
  // The repository's SSH host is reached through the ProxyCommand below, never
  // direct: it needs no listener inside, which for Gitea's SSH on the host's
  // loopback port 22 could not be had there (no capabilities, no port below 1024).
  Result<EgressRule> sshHost = ruleForURL(job.Event.Repository.SSHURL);
  for (const EgressRule& rule : rules)
    if (tunnelled(rule) && !(sshHost.ok() && ruleText(rule) == ruleText(sshHost.value())))
      inside.tunnels.push_back(ruleText(rule));
  Result<std::unique_ptr<EgressProxy>> proxy =
      EgressProxy::start(systemTempDir(), std::move(rules), cfg.Egress.allowPrivate, tag);
  if (!proxy.ok()) return failed(wrap("sandbox", proxy.error()), "");
  inside.proxySocket = proxy.value()->socket();
  inside.relay = ownProgram();
  const std::string ssh = envOr("GIT_SSH_COMMAND", "ssh");
  inside.gitSshCommand =
      ssh + " -o 'ProxyCommand=" + inside.relay + " --egress-connect " + kEgressSocketInside + " %h %p'";
  JobOutcome o = runJobIn(job, cfg, runner, progress, mirrors, stop, &inside, disk, transcripts);
  const EgressSummary summary = proxy.value()->summary();
  logLine("[egress job " + tag + "] " + summary.text());
  o.egress = summary;
  return o;
}

namespace {

JobOutcome runJobIn(const Job& job, const Config& cfg, JobRunner& runner, const AgentProgress& progress,
                    MirrorCache* mirrors, const JobStop* stop, const SandboxEgress* egress, DiskWatch* disk,
                    const TranscriptStore* transcripts) {
  std::string root = cfg.WorkspaceRoot.empty() ? systemTempDir() : cfg.WorkspaceRoot;
  if (stopAsked(stop)) return stopped(*stop, "");
  Result<Workspace> ws = Workspace::create(root);
  if (!ws.ok()) return failed(wrap("mkdtemp", ws.error()), "");
  const std::string workspace = absolutePath(ws->path());
  // Before the guard: the mirror the clone borrows from stays whole until the
  // workspace is removed, or kept once it no longer borrows.
  MirrorLease lease;
  WorkspaceGuard guard{ws.value(), runner, cfg.KeepFailed};
  // Watched until the job is over, its removal included.
  std::shared_ptr<DiskWatch::Watched> watched;
  if (disk && disk->active()) watched = disk->watch(ws->path());
  struct Unwatch {
    DiskWatch* disk;
    std::shared_ptr<DiskWatch::Watched>& watched;
    ~Unwatch() {
      if (watched) disk->unwatch(watched);
    }
  } unwatch{disk, watched};
  const std::string& dir = ws->path();
  const std::string repoDir = (std::filesystem::path(dir) / "repo").string();
  // Declared after the guard: its home goes before the workspace is kept or removed.
  std::optional<JobSandbox> sandbox;
  // After the sandbox: it ends before the sandbox's home goes, once nothing runs that could use it.
  std::optional<JobSshAgent> sshAgent;
  if (cfg.Sandbox == SandboxMode::Bwrap) {
    Result<SandboxPlan> plan = sandboxPlan(cfg);
    if (!plan.ok()) return failed(wrap("sandbox", plan.error()), workspace);
    Result<JobSandbox> made = JobSandbox::create(plan.value(), dir);
    if (!made.ok()) return failed(made.error(), workspace);
    sandbox.emplace(std::move(made).value());
    if (!plan->sshKeys.empty()) {
      Result<JobSshAgent> agent = JobSshAgent::start(systemTempDir(), plan->sshKeys, currentEnvironment(),
                                                     [&runner](std::string_view line) { runner.log(line); });
      if (!agent.ok()) return failed(wrap("sandbox", agent.error()), workspace);
      sshAgent.emplace(std::move(agent).value());
      sandbox->useAgent(sshAgent->socket());
    }
    if (egress) sandbox->useEgress(*egress);
  }
  SandboxedRunner inJob(runner, sandbox ? &*sandbox : nullptr);

  // A stop's SIGTERM fails the step it reaches: the stop, not the step, is the end.
  if (stopAsked(stop)) return stopped(*stop, workspace);
  Status cloned = cloneInto(dir, repoDir, job, mirrors, inJob, &lease);
  // Every command of the job reads the borrowed objects; none may write them.
  if (lease.held() && sandbox) sandbox->showReadOnly(lease.mirror());
  const BorrowedObjects borrowed{guard, lease, repoDir, inJob};
  if (stopAsked(stop)) return stopped(*stop, workspace);
  if (!cloned.ok()) return failed(cloned.error(), workspace);
  // Before the head is checked out, and before anything of the job runs.
  const RepoConfigRead repo =
      readRepoConfig(repoDir, job.Event.Repository.DefaultBranch, cfg,
                     [&runner](const std::string& at, const std::vector<std::string>& args) {
                       return runner.serviceGit(at, args);
                     });
  const std::string configTag = "[config " + escapeControls(job.Event.Repository.FullName) + "] ";
  for (const std::string& warning : repo.warnings) logLine("warning: " + configTag + warning);
  if (!repo.used.empty()) logLine(configTag + repo.used);
  // The pull request's head as checked out (VORNA_COMMIT_STATUS), and
  // whether the agent ran: what the commit statuses are set on and say.
  std::string firstHead;
  bool agentRan = false;
  auto withRepo = [&](JobOutcome o) {
    o.repoConfigBlob = repo.blob;
    o.notices = repo.warnings;
    o.firstHead = firstHead;
    o.agentRan = agentRan;
    if (!firstHead.empty() && agentRan) o.lastHead = remoteHead(job);
    return o;
  };
  if (!repo.settings.enabled) {
    JobOutcome o = ended(JobEnd::Done, "", workspace);
    o.skipped = "disabled by " + cfg.RepoConfig;
    return withRepo(std::move(o));
  }
  const bool onHead = checkOutHead(repoDir, job.Trigger, inJob);
  if (stopAsked(stop)) return withRepo(stopped(*stop, workspace));
  if (cfg.CommitStatus && job.Trigger.IsPR && onHead) {
    firstHead = headCommit(repoDir, runner);
    if (!firstHead.empty()) runner.headKnown(firstHead);
  }

  // The repository narrows the service's limits for this job only.
  Config jobCfg = cfg;
  jobCfg.AgentMaxTurns = repo.settings.maxTurns;
  jobCfg.JobTimeout = repo.settings.timeout;
  std::vector<std::string> sections;
  if (!job.RetryNote.empty()) sections.push_back(job.RetryNote);
  if (!trimSpace(repo.settings.instructions).empty())
    sections.push_back(repoInstructionsSection(cfg.RepoConfig, job.Event.Repository.DefaultBranch,
                                               repo.settings.instructions));
  if (!repo.settings.setup.empty()) {
    const std::string setupTag = "[setup " + escapeControls(job.Event.Repository.FullName) + "#" +
                                 std::to_string(job.Trigger.Number) + "] ";
    if (std::optional<SetupFailure> failed =
            runSetup(repo.settings.setup, repoDir, cfg.SetupTimeout, setupTag, inJob))
      sections.push_back(setupFailureSection(*failed));
  }
  auto deadline = std::chrono::steady_clock::now() + jobCfg.JobTimeout;
  if (jobCfg.JobTimeout <= Duration::zero()) {
    guard.preserve = true;
    return withRepo(failed(wrap("claude", makeError("context deadline exceeded")), workspace));
  }
  // With every source the CLI reads CLAUDE.md itself.
  const std::string claudeMd =
      cfg.AgentSettingSources == SettingSources::User ? cloneClaudeMd(repoDir, inJob) : "";
  const std::string home = sandbox && !sandbox->home().empty() ? sandbox->home() : envOr("HOME", "");
  const std::string head = headCommit(repoDir, runner);
  std::optional<KeptSession> resume = sessionToResume(job, transcripts, home, repoDir);
  auto command = [&](const std::optional<KeptSession>& from) {
    std::vector<std::string> all = sections;
    if (from) all.push_back(continuingSection(from->job, from->head, head));
    SpawnOptions agent = agentCommand(
        buildPrompt(job, repoDir, onHead ? HeadBranch::CheckedOut : HeadBranch::NotCheckedOut, all), repoDir,
        jobCfg, claudeMd);
    if (!repo.settings.model.empty()) {
      agent.args.emplace_back("--model");
      agent.args.push_back(repo.settings.model);
    }
    if (from) {
      agent.args.emplace_back("--resume");
      agent.args.push_back(from->session);
    }
    if (watched) agent.endNow = &watched->endNow;
    return agent;
  };
  // The setup's commands ran in the job's steps too.
  if (stopAsked(stop)) return withRepo(stopped(*stop, workspace));
  auto withRun = [&](JobOutcome o) {
    o.resumedFrom = resume ? resume->job : 0;
    return withRepo(std::move(o));
  };
  AgentRun run = runAgent(command(resume), deadline, jobCfg, inJob, progress);
  agentRan = !run.process.startError;
  if (resume && run.report && run.report->resumeNotFound && !stopAsked(stop)) {
    logLine("warning: [resume " + itemTag(job) + "] the session of job " + std::to_string(resume->job) +
            " cannot be continued (No conversation found with session ID " + resume->session +
            "); running once more without it");
    resume.reset();
    run = runAgent(command(resume), deadline, jobCfg, inJob, progress);
  }
  // Before the home goes: the next job of the item can continue from here.
  if (transcripts && run.report && !run.report->sessionId.empty())
    keepSession(job, *transcripts, run.report->sessionId, head, home);
  const bool stoppedNow = stopAsked(stop);
  if (watched && watched->endNow.load() && !stoppedNow) {
    // What filled the disk is not worth keeping, nor saving with more of it.
    JobOutcome o = ended(JobEnd::Failed, "", workspace);
    {
      std::lock_guard lock(watched->mu);
      o.failure = watched->failure;
      o.limit = watched->limit;
    }
    o.report = std::move(run.report);
    runner.log("[job] " + o.failure + ": the agent was ended and its workspace is not kept");
    return withRun(std::move(o));
  }
  if (run.process.success() && !stoppedNow) {
    JobOutcome o = ended(JobEnd::Done, "", workspace);
    o.report = std::move(run.report);
    return withRun(std::move(o));
  }
  guard.preserve = true;
  JobOutcome o =
      stoppedNow ? stopped(*stop, workspace) : failed(wrap("claude", agentFailure(run, jobCfg)), workspace);
  o.report = std::move(run.report);
  if (run.process.endedByDeadline() && !stoppedNow) o.limit = "time";
  // Only what the time limit or a stop cut short: an agent that ended by
  // itself chose to stop.
  if (cfg.SavePartial && (stoppedNow || run.process.endedByDeadline())) {
    // The stop let no command start in the job's steps after it.
    if (stoppedNow) inJob.leaveSteps();
    o.savedBranch = saveUnfinishedWork(job, repoDir, inJob, cfg.SaveMaxBytes);
    // The work is on the remote: nothing left worth keeping the clone for.
    if (!o.savedBranch.empty()) guard.preserve = false;
  }
  return withRun(std::move(o));
}

}  // namespace
