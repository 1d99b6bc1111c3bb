#include "service/service.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "feedback/feedback.h"
#include "feedback/feedback_observer.h"
#include "http/http_server.h"
#include "jobs/agent_config.h"
#include "jobs/mirrors.h"
#include "jobs/transcripts.h"
#include "jobs/workers.h"
#include "journal/pg_journal.h"
#include "operator/daily_budget.h"
#include "operator/operator_listener.h"
#include "run/disk_watch.h"
#include "run/process.h"
#include "run/workspace.h"
#include "service/clean_stop.h"
#include "service/journal_service.h"
#include "service/readiness.h"
#include "service/shared_queue.h"
#include "service/systemd_status.h"
#include "webhook/endpoint.h"
#include "webhook/intake.h"

namespace {

constexpr auto kFeedbackGrace = std::chrono::seconds(10);

// Conditions under which every job would fail or anyone could run the agent:
// say so once at start-up rather than in every FAILED line.
void startupWarnings(const Config& cfg) {
  if (cfg.AllowedUsers.empty() && !cfg.RequirePush) {
    logLine(
        "warning: VORNA_ALLOWED_USERS is not set and VORNA_REQUIRE_PUSH is off: anyone who can comment on a "
        "repository the bot can see can run the agent; set VORNA_ALLOWED_USERS to a comma-separated list of "
        "logins, or VORNA_REQUIRE_PUSH=true, to restrict who may summon vorna");
  } else if (!cfg.AllowedUsers.empty()) {
    logLine("summons allowed from " + std::to_string(cfg.AllowedUsers.size()) + " login" +
            (cfg.AllowedUsers.size() == 1 ? "" : "s") + " (VORNA_ALLOWED_USERS)");
  }
  if (cfg.RequirePush) logLine("summons need push access (VORNA_REQUIRE_PUSH)");
  if (cfg.Sandbox == SandboxMode::Unset)
    logLine(
        "warning: the agent runs as this service's user and can change what later jobs get "
        "(VORNA_SANDBOX=off)");
  if (cfg.Sandbox == SandboxMode::Bwrap)
    logLine("every job's commands run in a sandbox (VORNA_SANDBOX=bwrap)");
  if (cfg.Sandbox == SandboxMode::Bwrap && cfg.Egress.mode == EgressMode::Unset)
    logLine("warning: a job's agent can reach any host the machine can (VORNA_EGRESS=off)");
  if (cfg.Egress.on())
    logLine("a job's connections go only through the egress proxy's allow-list (VORNA_EGRESS=allowlist, " +
            std::to_string(cfg.Egress.allow.size()) + " entries of VORNA_EGRESS_ALLOW)");
  if (cfg.SavePartial)
    logLine("unfinished work is pushed to a vorna/wip branch at the time limit (VORNA_SAVE_PARTIAL)");
  if (cfg.AgentSettingSources == SettingSources::All)
    logLine(
        "warning: the agent reads the clone's .claude/ settings, so a branch's hooks and MCP servers run in "
        "its jobs (VORNA_AGENT_SETTING_SOURCES=all)");
  if (cfg.ResumeItem && (cfg.StateDir.empty() || !cfg.AgentReportOn)) {
    logLine(
        "warning: VORNA_RESUME=item needs VORNA_STATE_DIR and VORNA_AGENT_REPORT=true: every job starts a "
        "new "
        "agent session");
  } else if (cfg.ResumeItem) {
    logLine("a job continues the agent session of its item's last job for " + std::to_string(cfg.ResumeDays) +
            " days (VORNA_RESUME=item)");
  }
  if (cfg.AgentMaxTurns > 0)
    logLine("the agent stops after " + std::to_string(cfg.AgentMaxTurns) + " turns (VORNA_AGENT_MAX_TURNS)");
  if (cfg.DailyBudgetUsd > 0)
    logLine("daily agent budget " + budgetText(cfg.DailyBudgetUsd) + " (VORNA_DAILY_BUDGET_USD)");
  if (cfg.DailyBudgetUsd > 0 && !cfg.AgentReportOn)
    logLine(
        "warning: VORNA_DAILY_BUDGET_USD is set but VORNA_AGENT_REPORT is off: the agent's costs cannot be "
        "known, so the budget is never spent; set VORNA_AGENT_REPORT=true");
  if (::geteuid() == 0)
    logLine(
        "warning: running as root: claude refuses --permission-mode bypassPermissions as root, so every job "
        "will fail; run vorna-bot as an unprivileged user");
  const std::string path = envOr("PATH", "");
  for (const char* program : {"git", "claude"})
    if (!lookPath(program, path).ok())
      logLine(std::string("warning: ") + program + " not found on PATH (" + path + "): every job will fail");
  const std::string agentConfig = agentConfigFile(processEnvironment());
  if (Status mcp = giteaMcpRegistered(agentConfig); !mcp.ok())
    logLine("warning: no MCP server named gitea in " + agentConfig + " (" + mcp.error().message +
            "): the agent cannot comment or open pull requests through it");
}

// Feedback on Gitea, when configured. First of what starts threads: libcurl is
// set up before threads that might use it start.
Result<std::unique_ptr<Feedback>> startFeedback(const Config& cfg, Metrics* metrics) {
  if (!cfg.Gitea.Enabled) return std::unique_ptr<Feedback>();
  if (Status init = initGiteaApi(); !init.ok()) return init.error();
  GiteaApiOptions api;
  api.BaseURL = cfg.Gitea.URL;
  api.Token = cfg.Gitea.Token;
  api.CAFile = cfg.Gitea.CAFile;
  FeedbackOptions opts;
  opts.Secrets = {cfg.WebhookSecret};
  opts.Tracking = cfg.ProgressComment;
  if (metrics) metrics->expectFeedbackCalls();
  if (metrics)
    opts.Counted = [metrics](std::string_view kind, std::string_view outcome) {
      metrics->feedbackCall(kind, outcome);
    };
  return std::make_unique<Feedback>(GiteaApi(std::move(api)), std::move(opts));
}

// The job journal's waiting jobs queued again through the intake (their
// tracking comments told so) and its interrupted ones reported on Gitea.
Status resumeJournal(const Config& cfg, JournalService& journal, Intake& intake, Feedback* feedback) {
  if (Status resumed = journal.resume(cfg, intake); !resumed.ok()) return resumed;
  if (feedback)
    for (const JournalEntry& e : journal.interruptedAtStart()) reportInterruptedAtStart(*feedback, e);
  return okStatus();
}

// The journal in PostgreSQL when VORNA_JOURNAL_URL is set, named by this
// process's instance id, "HOST-PID"; pruned, and its queue counted in the
// start-up line.
Result<std::unique_ptr<PgJournal>> openSharedJournal(const Config& cfg) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "localhost");
  const std::string instance = std::string(host) + "-" + std::to_string(::getpid());
  auto opened = PgJournal::open(cfg.JournalURL, instance, cfg.Lease, cfg.JournalPassword);
  if (!opened.ok()) return opened.error();
  PgJournal& journal = *opened.value();
  journal.keepBodiesFor(std::chrono::hours(24) * cfg.RetryDays);
  if (Result<std::size_t> pruned = journal.prune(std::chrono::system_clock::now()); !pruned.ok())
    return pruned.error();
  Result<PgJournal::Counts> counts = journal.counts();
  if (!counts.ok()) return counts.error();
  logLine("job journal " + journal.display() + " (instance " + instance +
          "): " + std::to_string(counts->waiting) + (counts->waiting == 1 ? " job" : " jobs") + " waiting, " +
          std::to_string(counts->runningElsewhere) + " running on other instances");
  return opened;
}

// Why the service no longer serves as it should, for systemd's watchdog: its
// accept loop has not gone round within `stale`, or the workers' loop has
// stopped; "" while both are alive.
std::string stalled(const Server& server, Workers& workers, Duration stale) {
  const auto since = std::chrono::steady_clock::now() - acceptLoopTick(server);
  if (since > stale)
    return "the accept loop has not gone round for " +
           formatDuration(std::chrono::duration_cast<std::chrono::seconds>(since));
  return workers.alive() ? "" : "the worker loop has stopped";
}

}  // namespace

// In the order they are built; destroyed in reverse, after run() has stopped
// what runs.
struct Service::Parts {
  // Its requests read the queue, the workers and the journal: it stops
  // serving before they go; the feedback's calls keep tracking comments' ids
  // in the journal, which goes first too.
  ~Parts() {
    if (operatorListener) operatorListener->stop();
    if (feedback) feedback->stop();
  }

  Config cfg;
  // Jobs and deliveries are counted and shown only for an operator's listener.
  std::unique_ptr<OperatorListener> operatorListener;
  std::unique_ptr<Feedback> feedback;
  std::unique_ptr<FeedbackObserver> comments;
  // One per service: its locks must be the same for every job.
  std::unique_ptr<MirrorCache> mirrors;
  // Mirrors unused for a month go at start-up and once a day, on a thread of their own.
  std::optional<MirrorPruner> pruner;
  JobQueue queue;
  // systemd's Status: line, from the jobs running and waiting.
  std::unique_ptr<SystemdStatus> status;
  std::unique_ptr<JournalService> journal;
  // With VORNA_JOURNAL_URL instead: the deployment's journal, and this
  // instance's part in its queue (the workers' record, so it goes after them).
  std::unique_ptr<PgJournal> sharedJournal;
  std::unique_ptr<SharedQueue> shared;
  StoredJournal* stored = nullptr;  // whichever of the two keeps the jobs
  // With VORNA_DAILY_BUDGET_USD: the day's agent costs, which intake holds new summonses to.
  std::optional<DailyBudget> budget;
  // The one way into the queue: the journal's waiting jobs at start-up, then the webhook's summonses.
  std::unique_ptr<Intake> intake;
  std::unique_ptr<DiskWatch> disk;  // before the workers, which use it
  // With VORNA_RESUME=item: the kept agent sessions, pruned at start-up and daily.
  std::optional<TranscriptStore> transcripts;
  std::optional<PeriodicTask> transcriptPruner;
  std::unique_ptr<Workers> workers;
  std::shared_ptr<Server> server;
};

Service::Service(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Service::~Service() = default;

Result<std::unique_ptr<Service>> Service::start(const Config& cfg) {
  auto p = std::make_unique<Parts>();
  p->cfg = cfg;
  if (!cfg.AdminListenAddr.empty())
    p->operatorListener = std::make_unique<OperatorListener>(VORNA_VERSION, cfg.AdminHosts);
  if (p->operatorListener && cfg.AgentReportOn) p->operatorListener->metrics().expectAgentReports();
  if (p->operatorListener && cfg.Egress.on()) p->operatorListener->metrics().expectEgress();
  Metrics* metrics = p->operatorListener ? &p->operatorListener->metrics() : nullptr;
  auto feedback = startFeedback(cfg, metrics);
  if (!feedback.ok()) return feedback.error();
  p->feedback = std::move(feedback).value();
  if (p->feedback)
    p->comments =
        std::make_unique<FeedbackObserver>(*p->feedback, cfg.WorkspaceRoot, cfg.JobTimeout, cfg.LabelFailed);
  if (p->comments && cfg.CommitStatus) p->comments->setCommitStatus(cfg.StatusContext);
  if (!cfg.RepoCache.empty()) {
    p->mirrors = std::make_unique<MirrorCache>(cfg.RepoCache, runShellCommand);
    p->pruner.emplace(*p->mirrors);
  }
  // What a job that never ended left of the agent's home (its copy of the
  // credentials) goes before any job starts.
  if (cfg.Sandbox == SandboxMode::Bwrap)
    removeLeftHomes(cfg.WorkspaceRoot.empty() ? systemTempDir() : cfg.WorkspaceRoot, logLine);
  if (!cfg.JournalURL.empty()) {
    auto shared = openSharedJournal(cfg);
    if (!shared.ok()) return shared.error();
    p->sharedJournal = std::move(shared).value();
    p->shared = std::make_unique<SharedQueue>(cfg, *p->sharedJournal, p->queue, p->feedback.get());
    p->stored = p->sharedJournal.get();
  } else if (!cfg.StateDir.empty()) {
    auto journal = JournalService::open(cfg);
    if (!journal.ok()) return journal.error();
    p->journal = std::move(journal).value();
    p->stored = &p->journal->journal();
  }
  // The journal's sum for the day is the same before its waiting jobs are
  // resumed as after: none of them has ended.
  if (cfg.DailyBudgetUsd > 0) p->budget.emplace(cfg.DailyBudgetUsd, p->stored);
  IntakeParts intakeParts{
      .journal = p->stored, .feedback = p->feedback.get(), .budget = p->budget ? &*p->budget : nullptr};
  if (p->shared)
    intakeParts.accepted = [shared = p->shared.get()](Job job) { shared->accepted(std::move(job)); };
  p->intake = std::make_unique<Intake>(p->queue, p->cfg, std::move(intakeParts));
  if (p->journal)
    if (Status resumed = resumeJournal(cfg, *p->journal, *p->intake, p->feedback.get()); !resumed.ok())
      return resumed.error();
  if (p->budget && p->operatorListener) p->operatorListener->setBudget(&*p->budget);
  if (p->operatorListener) p->operatorListener->setSandbox(cfg.Sandbox == SandboxMode::Bwrap ? "bwrap" : "");

  p->status = std::make_unique<SystemdStatus>(p->queue);
  std::vector<JobObserver*> observers{p->status.get()};
  if (p->budget) observers.push_back(&*p->budget);
  if (p->comments) observers.push_back(p->comments.get());
  if (p->operatorListener) observers.push_back(&p->operatorListener->board());
  if (p->shared) observers.push_back(p->shared.get());
  JobRecord* record = p->journal ? &p->journal->record() : nullptr;
  if (p->shared) record = p->shared.get();
  if (cfg.ResumeItem && !cfg.StateDir.empty() && cfg.AgentReportOn) {
    Result<TranscriptStore> store =
        TranscriptStore::open(cfg.StateDir, std::chrono::hours(24) * cfg.ResumeDays, cfg.ResumeMaxBytes);
    if (!store.ok()) return wrap("VORNA_RESUME=item", store.error());
    p->transcripts.emplace(std::move(store).value());
    p->transcriptPruner.emplace(JournalService::kPruneEvery, PeriodicTask::First::Now,
                                [store = &*p->transcripts] { store->prune(); });
  }
  {
    DiskBounds disk;
    disk.jobBytes = cfg.JobDiskBytes;
    disk.reserveBytes = cfg.DiskReserveBytes;
    disk.reservePercent = cfg.DiskReservePercent;
    disk.fileSystems.push_back(cfg.WorkspaceRoot.empty() ? systemTempDir() : cfg.WorkspaceRoot);
    if (!cfg.StateDir.empty()) disk.fileSystems.push_back(cfg.StateDir);
    p->disk = std::make_unique<DiskWatch>(std::move(disk), logLine);
  }
  p->workers = std::make_unique<Workers>(cfg, p->queue, observers, RunnerFactory{}, record, p->mirrors.get(),
                                         p->disk.get(), p->transcripts ? &*p->transcripts : nullptr);
  if (p->shared) p->shared->start(*p->workers);
  Routes routes;
  registerWebhook(routes, *p->intake, cfg, metrics);
  // Bound before the line that says so (connections wait in the backlog until
  // serving starts); a failure is still reported after it.
  auto server = listenHttp(cfg.ListenAddr, std::move(routes),
                           p->operatorListener ? p->operatorListener->counting({}) : ServerLimits{});
  logLine("vorna-bot listening on " + cfg.ListenAddr + " (workspace=" + displayPath(cfg.WorkspaceRoot) +
          ", timeout=" + formatDuration(cfg.JobTimeout) + ")");
  const Status admin =
      p->operatorListener ? p->operatorListener->listen(cfg.AdminListenAddr, p->queue, *p->workers, p->stored)
                          : okStatus();
  if (cfg.WorkerCount != 1)
    logLine("running up to " + std::to_string(cfg.WorkerCount) + " jobs at once (VORNA_WORKERS)");
  if (!cfg.RepoCache.empty()) logLine("repository mirrors in " + cfg.RepoCache + " (VORNA_REPO_CACHE)");
  if (p->feedback) logLine(giteaStartupLine(cfg.Gitea));
  startupWarnings(cfg);
  if (!server.ok()) return server.error();
  if (!admin.ok()) return admin.error();
  p->server = std::move(server).value();
  return std::unique_ptr<Service>(new Service(std::move(p)));
}

int Service::run() {
  Parts& p = *parts_;
  // systemd (Type=notify) starts what depends on us only once both listen.
  notifyReady();
  // Only queued: the feedback thread asks, the listener does not wait.
  if (p.feedback) p.feedback->checkToken();
  std::atomic<bool> stopping{false};
  std::thread serving([&] {
    Error failed = serveHttp(*p.server);
    if (!stopping) fatal(failed.message);
  });
  // The loop ticks every second; a longer watchdog interval is allowed its own length.
  std::optional<Watchdog> watchdog;
  if (std::optional<Duration> every = watchdogInterval())
    watchdog.emplace(*every, [&p, stale = std::max<Duration>(*every, std::chrono::seconds(3))] {
      return stalled(*p.server, *p.workers, stale);
    });
  const int sig = waitForStopSignal();
  // The stop itself ends both loops; systemd's stop time-out applies from here.
  watchdog.reset();
  notifyStopping();
  stopping = true;
  stopHttp(*p.server);
  serving.join();
  if (p.shared) p.shared->stopClaiming();
  std::size_t waiting = p.workers->stop();
  if (p.shared) p.shared->stop();
  if (p.stored) {
    // Deliveries accepted while the stop began are kept too.
    if (Result<std::size_t> kept = p.stored->waiting(); kept.ok()) waiting = kept.value();
  }
  logLine(stopLine(sig, p.workers->interrupted(), waiting, p.stored != nullptr));
  // The interrupted comments were queued as the jobs ended. What is not made
  // by then is cancelled, with its line, when the feedback goes.
  if (p.feedback) p.feedback->drain(kFeedbackGrace);
  return 0;
}
