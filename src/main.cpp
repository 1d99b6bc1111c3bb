// vorna-bot: the process's set-up and its settings, then one Service (service:
// everything the settings ask for, built in order, and the stop).
//
// The code lies in src/ by layer, from the ground up: base, settings, then
// http, gitea and run, jobs, journal, feedback and operator, webhook, service;
// a folder includes only its own and lower ones (tests/layout_test.cpp holds
// it so). docs/layout.md says what each folder holds and follows a delivery
// and a job through them.
#include <sys/prctl.h>

#include <cerrno>
#include <csignal>

#include "base/log.h"
#include "run/egress_relay.h"
#include "run/job_reaper.h"
#include "run/sandbox_plan.h"
#include "service/clean_stop.h"
#include "service/command_line.h"
#include "service/resources.h"
#include "service/secrets.h"
#include "service/service.h"
#include "settings/config.h"

int main(int argc, char** argv) {
  // The inside half of egress, in a job's sandbox: nothing of the service's set-up.
  if (argc >= 2 &&
      (std::string_view(argv[1]) == "--egress-relay" || std::string_view(argv[1]) == "--egress-connect")) {
    const std::vector<std::string> rest(argv + 2, argv + argc);
    return std::string_view(argv[1]) == "--egress-relay" ? egressRelayMain(rest) : egressConnectMain(rest);
  }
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
  // The shared journal's password, when libpq's variable gives it, is kept in cfg too.
  if (!cfg.JournalURL.empty()) scrubSecretFromEnvironment("PGPASSWORD");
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
  int code = 0;
  {
    Result<std::unique_ptr<Service>> service = Service::start(cfg);
    if (!service.ok()) fatal(service.error().message);
    code = service.value()->run();
  }
  // Every job has ended with the service: the reaper goes before we do, so
  // that nothing of ours is left running after the main process.
  finishJobReaper();
  return code;
}
