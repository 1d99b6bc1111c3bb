// vorna-bot: the start-up sequence, nothing else.
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "config.h"
#include "endpoint.h"
#include "http_server.h"
#include "log.h"
#include "process.h"
#include "readiness.h"
#include "worker.h"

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

}  // namespace

int main() {
  // Broken connections are errors to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);

  Config cfg = loadConfig();
  // The secret lives on in cfg only: git and the agent, which outside text
  // steers, inherit the environment and must not be able to show it.
  ::unsetenv("VORNA_WEBHOOK_SECRET");
  Worker& worker = NewWorker(cfg);
  Routes routes;
  registerWebhook(routes, worker, cfg);
  // Bound before the line that says so (connections wait in the backlog until
  // serving starts); a failure is still reported after it.
  auto server = listenHttp(cfg.ListenAddr, std::move(routes));
  logLine("vorna-bot listening on " + cfg.ListenAddr + " (workspace=" + displayPath(cfg.WorkspaceRoot) +
          ", timeout=" + formatDuration(cfg.JobTimeout) + ")");
  startupWarnings(cfg);
  if (!server.ok()) fatal(server.error().message);
  // systemd (Type=notify) starts what depends on us only once we listen.
  notifyReady();
  fatal(serveHttp(*server.value()).message);
}
