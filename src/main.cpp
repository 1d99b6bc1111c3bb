// vorna-bot: the start-up sequence, nothing else.
//
// A map for newcomers: the road of one delivery from accept to agent, unit by
// unit (each one src/<unit>.h and src/<unit>.cpp).
//
//   http_server            accept the connection, making room for it
//   connection_table       the live connections: their threads, deadlines and
//                          rates, and which one to close to make room
//   session                one connection: read each request's head (limits,
//                          and the answers the server gives on its own: 404,
//                          307, 400, 431, 503) and hand it to its route
//   endpoint               the /gitea-webhook route: method, body, signature,
//                          JSON validity; asks events, then queues or skips
//                          and answers (202, 200, 4xx, 503)
//   events                 Gitea's records; the decoder (JSON to records) and
//                          the trigger rules (was vorna summoned, and why);
//                          pure: no I/O
//   journal, journal_record
//                          with VORNA_STATE_DIR: the summons written to an
//                          SQLite journal before its 202, replays recognised
//   job_queue              the bounded FIFO between endpoint and workers
//   workers                the threads that take jobs and log how they ended;
//                          journal_observer records each job's life
//   job                    one job: workspace, clone, branch, prompt, agent,
//                          clean-up; commands go through a replaceable runner
//   workspace              a job's directory: made, removed, or kept after a
//                          failure (the newest few only)
//   process, child         starting a command: spawn, wait with a deadline
//                          while collecting output, kill the group, reap
//   leftovers              what a job's command left running when it ended:
//                          found, ended and reaped
//   prompt                 the agent's prompt text; pure
//
// Beside the road: log (the log line and the text forms of durations and
// quoting), config (the settings, read once here), secrets (keeping secret
// settings from what the service starts and from its user's other
// processes), resources (open files, memory given back), text (hex digits,
// ASCII case, values escaped for the log) and error (Result and Status, the
// one way failures travel). Feedback on Gitea, when configured: feedback (the
// thread that makes the calls), gitea_api (the REST client), feedback_text
// (what is posted), feedback_observer (failed jobs to comments) and
// gitea_settings (its settings). Also journal_startup (the journal's jobs
// resumed before listening, and its pruning) and clean_stop (SIGTERM and
// SIGINT). The naming rule for data members is in README.md, "Code layout".
//
// The operator's listener, when VORNA_ADMIN_LISTEN is set: operator_view
// (wires it: sources, the listener's thread), status_board (the observer of
// the jobs), metrics, status_page, admin (its routes); readiness tells systemd.
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "clean_stop.h"
#include "config.h"
#include "endpoint.h"
#include "feedback.h"
#include "feedback_observer.h"
#include "http_server.h"
#include "journal_record.h"
#include "journal_startup.h"
#include "log.h"
#include "mirrors.h"
#include "operator_view.h"
#include "process.h"
#include "readiness.h"
#include "resources.h"
#include "secrets.h"
#include "workers.h"

namespace {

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
  if (::geteuid() == 0)
    logLine(
        "warning: running as root: claude refuses --permission-mode bypassPermissions as root, so every job "
        "will fail; run vorna-bot as an unprivileged user");
  const std::string path = envOr("PATH", "");
  for (const char* program : {"git", "claude"})
    if (!lookPath(program, path).ok())
      logLine(std::string("warning: ") + program + " not found on PATH (" + path + "): every job will fail");
}

// Feedback on Gitea and its observer of the workers; both empty when it is off.
struct FeedbackParts {
  std::unique_ptr<Feedback> feedback;
  std::unique_ptr<FeedbackObserver> failures;
};

// First of what starts threads: libcurl is set up before threads that might use it start.
FeedbackParts startFeedback(const Config& cfg, Metrics* metrics) {
  if (!cfg.Gitea.Enabled) return {};
  if (Status init = initGiteaApi(); !init.ok()) fatal(init.error().message);
  GiteaApiOptions api;
  api.BaseURL = cfg.Gitea.URL;
  api.Token = cfg.Gitea.Token;
  api.CAFile = cfg.Gitea.CAFile;
  FeedbackOptions opts;
  opts.Secrets = {cfg.WebhookSecret};
  opts.Tracking = cfg.ProgressComment;
  if (metrics)
    opts.Counted = [metrics](std::string_view kind, std::string_view outcome) {
      metrics->feedbackCall(kind, outcome);
    };
  FeedbackParts parts;
  parts.feedback = std::make_unique<Feedback>(GiteaApi(std::move(api)), std::move(opts));
  parts.failures = std::make_unique<FeedbackObserver>(*parts.feedback, cfg.WorkspaceRoot, cfg.JobTimeout);
  return parts;
}

// The job journal when VORNA_STATE_DIR is set, its waiting jobs queued again
// (their tracking comments told so) and its interrupted ones reported on
// Gitea; nothing without it. A journal that cannot be used ends the process.
std::unique_ptr<JournalService> openJournal(const Config& cfg, JobQueue& queue, Feedback* feedback) {
  if (cfg.StateDir.empty()) return nullptr;
  JournalService::ResumeHook resuming;
  if (feedback && feedback->tracks())
    resuming = [feedback](Job& job, const JournalEntry& e, std::size_t ahead, Journal& journal) {
      trackResumed(*feedback, job, e.CommentID, ahead, commentKeeper(journal, e.ID));
    };
  auto started = JournalService::start(cfg, queue, resuming);
  if (!started.ok()) fatal(started.error().message);
  if (feedback)
    for (const JournalEntry& e : started.value()->interruptedAtStart())
      reportInterruptedAtStart(*feedback, e);
  return std::move(started).value();
}

// What the stop acts on; null what is not configured.
struct Running {
  Server& server;
  Workers& workers;
  JournalService* journal;
  Feedback* feedback;
};

// Serves until SIGTERM or SIGINT, then stops: no new connections, the running
// agents stopped (SIGTERM to their process groups, SIGKILL after
// Workers::kStopGrace), one line, the interrupted jobs reported on Gitea
// (for at most kFeedbackGrace), and exit status 0.
int serveUntilStopped(Running r) {
  constexpr auto kFeedbackGrace = std::chrono::seconds(10);
  std::atomic<bool> stopping{false};
  std::thread serving([&] {
    Error failed = serveHttp(r.server);
    if (!stopping) fatal(failed.message);
  });
  const int sig = waitForStopSignal();
  notifyStopping();
  stopping = true;
  stopHttp(r.server);
  serving.join();
  std::size_t waiting = r.workers.stop();
  if (r.journal) {
    // Deliveries accepted while the stop began are kept too.
    if (Result<std::size_t> kept = r.journal->journal().waiting(); kept.ok()) waiting = kept.value();
  }
  logLine(stopLine(sig, r.workers.interrupted(), waiting, r.journal != nullptr));
  // The interrupted comments were queued as the jobs ended. What is not made
  // by then is cancelled, with its line, when the feedback goes.
  if (r.feedback) r.feedback->drain(kFeedbackGrace);
  return 0;
}

}  // namespace

int main() {
  // Before anything changes the environment: where its original strings lie.
  rememberStartupEnvironment();
  // Before any thread starts, so that every thread inherits the mask.
  if (Status blocked = blockStopSignals(); !blocked.ok()) fatal(blocked.error().message);
  // The agent runs as this user: without this it could read the secrets from
  // /proc/<pid>/mem (or environ, or a core dump) of the service.
  if (Status closed = makeUndumpable(); !closed.ok()) fatal(closed.error().message);
  // Broken connections are errors to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  returnLargeBuffersToTheSystem();
  // An ignored SIGCHLD, which a parent may hand down, reaps children before
  // anyone can learn how they ended.
  std::signal(SIGCHLD, SIG_DFL);
  // What a job's processes leave behind when they end comes to us, not to
  // init, so that it can be found and ended with the job (leftovers.h).
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    logLine("warning: cannot become a child subreaper: " + errnoText(errno) +
            ": processes that a job leaves running may outlive it");

  Result<Config> loaded = loadConfig(processEnvironment());
  if (!loaded.ok()) fatal(loaded.error().message);
  const Config cfg = std::move(loaded).value();
  // The secrets live on in cfg only: git and the agent, which outside text
  // steers, inherit the environment, and the original block stays readable in
  // /proc/<pid>/environ after unsetenv.
  for (const char* name : kSecretSettings) scrubSecretFromEnvironment(name);
  // Jobs and deliveries are counted and shown only for an operator's listener.
  std::unique_ptr<OperatorView> view;
  if (!cfg.AdminListenAddr.empty()) view = std::make_unique<OperatorView>(VORNA_VERSION);
  const FeedbackParts fb = startFeedback(cfg, view ? &view->metrics() : nullptr);
  // Mirrors unused for a month go at start-up and once a day, on a thread of their own.
  std::optional<MirrorPruner> pruner;
  if (!cfg.RepoCache.empty()) pruner.emplace(sharedMirrorCache(cfg.RepoCache));
  JobQueue queue;
  std::unique_ptr<JournalService> journal = openJournal(cfg, queue, fb.feedback.get());
  std::vector<JobObserver*> observers;
  if (fb.failures) observers.push_back(fb.failures.get());
  if (view) observers.push_back(&view->board());
  Workers workers(cfg, queue, observers, {}, journal ? &journal->record() : nullptr);
  IntakeServices services{.feedback = fb.feedback.get()};
  if (view) services.metrics = &view->metrics();
  if (journal) services.journal = &journal->journal();
  Routes routes;
  registerWebhook(routes, queue, cfg, services);
  // Bound before the line that says so (connections wait in the backlog until
  // serving starts); a failure is still reported after it.
  auto server = listenHttp(cfg.ListenAddr, std::move(routes), view ? view->counting({}) : ServerLimits{});
  logLine("vorna-bot listening on " + cfg.ListenAddr + " (workspace=" + displayPath(cfg.WorkspaceRoot) +
          ", timeout=" + formatDuration(cfg.JobTimeout) + ")");
  auto admin =
      startAdmin(cfg.AdminListenAddr, view.get(), queue, workers, journal ? &journal->journal() : nullptr);
  if (cfg.WorkerCount != 1)
    logLine("running up to " + std::to_string(cfg.WorkerCount) + " jobs at once (VORNA_WORKERS)");
  if (!cfg.RepoCache.empty()) logLine("repository mirrors in " + cfg.RepoCache + " (VORNA_REPO_CACHE)");
  if (fb.feedback) logLine(giteaStartupLine(cfg.Gitea));
  startupWarnings(cfg);
  if (!server.ok()) fatal(server.error().message);
  if (!admin.ok()) fatal(admin.error().message);
  // systemd (Type=notify) starts what depends on us only once both listen.
  notifyReady();
  // Only queued: the feedback thread asks, the listener does not wait.
  if (fb.feedback) fb.feedback->checkToken();
  const int status = serveUntilStopped(Running{*server.value(), workers, journal.get(), fb.feedback.get()});
  // Its calls keep tracking comments' ids in the journal: it stops first.
  if (fb.feedback) fb.feedback->stop();
  return status;
}
