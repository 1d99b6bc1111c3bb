// vorna-bot: the process's set-up and its settings, then one Service (service:
// everything the settings ask for, built in order, and the stop).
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
//   endpoint               the /gitea-webhook route: method and body; asks
//                          intake, then queues or skips and answers (202,
//                          200, 4xx, 503); http_types holds what routes and
//                          the server exchange
//   intake                 the one judgement of a delivery (signature, JSON
//                          validity, trigger rules, sender), also for the
//                          journal's resume; digest holds the SHA-256s
//   events                 Gitea's records; event_decoder (JSON to records,
//                          after json_validity, with utf8's walk) and
//                          triggers (was vorna summoned, and why), with
//                          sender_gate (may this sender summon it); pure: no I/O
//   journal, journal_record
//                          with VORNA_STATE_DIR: the summons written to an
//                          SQLite journal before its 202, replays recognised;
//                          without it a NullJournal that keeps nothing;
//                          job_summary: what the journal and page show of a job
//   job_queue              the bounded FIFO between endpoint and workers
//   workers                the threads that take jobs, decide once how each
//                          ended (job_outcome, with the agent's agent_report)
//                          and tell the observers; journal_observer keeps each
//                          job's life in the journal before a job may start
//   job                    one job: workspace, clone (from mirrors, the
//                          service's repository mirrors, when configured),
//                          branch, prompt, agent, clean-up; commands go
//                          through a replaceable runner
//   workspace              a job's directory: made, removed, or kept after a
//                          failure (the newest few only)
//   partial_work           with VORNA_SAVE_PARTIAL: what the agent left
//                          unpushed at the time limit, pushed to a branch
//   process, child         starting a command: spawn, wait with a deadline
//                          while collecting output, kill the group, reap;
//                          line_reader cuts output into lines as it comes;
//                          unique_fd owns a descriptor
//   agent_stream           with VORNA_AGENT_REPORT: the agent's stream-json
//                          records to [agent] lines and its report; pure
//   daily_budget           with VORNA_DAILY_BUDGET_USD: the day's agent costs,
//                          which the endpoint holds new summonses to
//   sandbox                with VORNA_SANDBOX=bwrap, the bubblewrap command
//                          line a job's command runs in, and the job's home;
//                          sandbox_plan (what every sandbox hides, and the
//                          start-up probe), sandbox_signal (a signal for
//                          what runs inside, past bubblewrap), seccomp_filter
//                          (no user namespaces inside)
//   leftovers              what a job's command left running when it ended:
//                          found (process_table reads /proc), ended and reaped
//   job_reaper             what jobs started, ended when the service itself
//                          is killed
//   prompt                 the agent's prompt text; pure
//
// Beside the road: log (the log line and the text forms of durations and
// quoting; log_writer writes the lines on a thread of its own), config (the settings, read once here), secrets (keeping secret
// settings from what the service starts and from its user's other
// processes), resources (open files, memory given back), text (hex digits,
// ASCII case, values escaped for the log) and error (Result and Status, the
// one way failures travel). Feedback on Gitea, when configured: feedback (the
// thread that makes the calls), gitea_api (the REST client), feedback_text
// (what is posted), feedback_observer (jobs' starts and ends to comments) and
// gitea_settings (its settings). Also journal_startup (the journal's jobs
// resumed before listening, and its pruning), periodic_task (the prunings'
// thread) and clean_stop (SIGTERM and SIGINT). The naming rule for data members is in README.md, "Code layout".
//
// The operator's listener, when VORNA_ADMIN_LISTEN is set: operator_listener
// (its routes and Host check, the board of jobs the workers report to, the
// listener's thread), with metrics (and process_stats, the process_* metrics
// from /proc) and status_page as its helpers. readiness tells systemd when the
// service is ready and stops, and feeds its watchdog; systemd_status keeps its
// status line. log_journal: the log's lines into the journal
// (VORNA_LOG=journal). command_line and startup_check: --version, --help and
// --check, handled before anything else.
#include <sys/prctl.h>

#include <cerrno>
#include <csignal>

#include "service/clean_stop.h"
#include "service/command_line.h"
#include "settings/config.h"
#include "run/job_reaper.h"
#include "base/log.h"
#include "service/resources.h"
#include "run/sandbox_plan.h"
#include "service/secrets.h"
#include "service/service.h"

int main(int argc, char** argv) {
  if (CommandLine command = parseCommandLine(argc, argv); command.action != CommandLineAction::Serve)
    return runCommandLine(command);
  // Before anything changes the environment: where its original strings lie.
  rememberStartupEnvironment();
  // Before the first line: where the lines go.
  Result<LogOutput> logOutput = parseLogOutput(envOr("VORNA_LOG", ""));
  if (!logOutput.ok()) fatal(logOutput.error().message);
  setLogOutput(logOutput.value());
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
  Result<Config> loaded = loadConfig(processEnvironment());
  if (!loaded.ok()) fatal(loaded.error().message);
  const Config cfg = std::move(loaded).value();
  // The secrets live on in cfg only: git and the agent, which outside text
  // steers, inherit the environment, and the original block stays readable in
  // /proc/<pid>/environ after unsetenv.
  for (const char* name : kSecretSettings) scrubSecretFromEnvironment(name);
  // After the scrub (it is a copy of this process), before the subreaper
  // (it must not be our child): what jobs start outlives no ending of ours.
  if (Status reaper = startJobReaper(); !reaper.ok())
    logLine("warning: " + reaper.error().message +
            ": processes that a job starts may outlive a killed service");
  // What a job's processes leave behind when they end comes to us, not to
  // init, so that it can be found and ended with the job (leftovers.h).
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    logLine("warning: cannot become a child subreaper: " + errnoText(errno) +
            ": processes that a job leaves running may outlive it");
  // Before any job can start: a sandbox that cannot be made is an error, not a fallback.
  if (cfg.Sandbox == SandboxMode::Bwrap)
    if (Status probed = probeSandbox(cfg); !probed.ok()) fatal(probed.error().message);
  Result<std::unique_ptr<Service>> service = Service::start(cfg);
  if (!service.ok()) fatal(service.error().message);
  return service.value()->run();
}
