#include "service/startup_check.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>

#include "base/log.h"
#include "base/text.h"
#include "gitea/gitea_api.h"
#include "jobs/agent_config.h"
#include "journal/journal.h"
#include "journal/pg_journal.h"
#include "run/process.h"
#include "run/sandbox_plan.h"
#include "run/workspace.h"

namespace {

CheckResult ok(std::string detail) {
  return {CheckState::Ok, std::move(detail)};
}
CheckResult off(std::string detail) {
  return {CheckState::Off, std::move(detail)};
}
CheckResult failed(std::string detail) {
  return {CheckState::Failed, std::move(detail)};
}

std::string valueOf(const Environment& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

CheckResult checkLogOutput(const Config&, const Environment& env) {
  Result<LogOutput> output = parseLogOutput(valueOf(env, "VORNA_LOG"));
  if (!output.ok()) return failed(output.error().message);
  if (output.value() == LogOutput::Plain) return ok("plain, to standard error (VORNA_LOG)");
  if (Status reachable = journalReachable(); !reachable.ok())
    return {CheckState::Warning,
            "VORNA_LOG=journal, but " + reachable.error().message + "; lines would go to standard error"};
  return ok("to the systemd journal (VORNA_LOG=journal)");
}

CheckResult checkUser(const Config&, const Environment&) {
  if (::geteuid() == 0)
    return {CheckState::Warning,
            "running as root: claude refuses --permission-mode bypassPermissions as root, so every job would "
            "fail; run vorna-bot as an unprivileged user (under systemd: User=vorna)"};
  return ok("uid " + std::to_string(::geteuid()));
}

// Makes and removes a job's workspace, as every job does.
CheckResult checkWorkspace(const Config& cfg, const Environment&) {
  const std::string root = cfg.WorkspaceRoot.empty() ? systemTempDir() : cfg.WorkspaceRoot;
  Result<Workspace> ws = Workspace::create(root);
  if (!ws.ok()) return failed(root + ": " + ws.error().message);
  std::string problem;
  ws.value().remove([&](std::string_view line) { problem = std::string(line); });
  if (!problem.empty()) return failed(problem);
  return ok(displayPath(cfg.WorkspaceRoot) + ": a job's workspace can be made and removed there");
}

// A directory the service writes in: a file made there and removed again.
CheckResult checkWritable(const std::string& dir, const char* setting) {
  if (dir.empty()) return off(std::string("not set (") + setting + ")");
  std::string probe = dir + "/.vorna-bot-check-XXXXXX";
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return failed(dir + ": cannot create a file there: " + errnoText(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return ok(dir + " (" + setting + ")");
}

CheckResult checkRepoCache(const Config& cfg, const Environment&) {
  return checkWritable(cfg.RepoCache, "VORNA_REPO_CACHE");
}

CheckResult checkJournal(const Config& cfg, const Environment&) {
  if (!cfg.JournalURL.empty()) {
    // As the service's start-up opens it: the schema made or brought up to date.
    auto shared = PgJournal::open(cfg.JournalURL, "check-" + std::to_string(::getpid()), cfg.Lease);
    if (!shared.ok()) return failed(shared.error().message);
    Result<PgJournal::Counts> counts = shared.value()->counts();
    if (!counts.ok()) return failed(counts.error().message);
    return ok(shared.value()->display() + " (VORNA_JOURNAL_URL) opens; " + std::to_string(counts->waiting) +
              " waiting jobs, " + std::to_string(counts->running) + " running");
  }
  if (cfg.StateDir.empty()) return off("not set (VORNA_STATE_DIR): jobs would live in memory only");
  // The service holds the journal while it runs; that is no fault of it.
  if (Journal::heldElsewhere(cfg.StateDir))
    return {CheckState::Skipped,
            "the service is running and holds " + cfg.StateDir + " (locked); stop it to check the journal"};
  Result<std::unique_ptr<Journal>> journal = Journal::open(cfg.StateDir);
  if (!journal.ok()) return failed(journal.error().message);
  Result<std::size_t> waiting = journal.value()->waiting();
  if (!waiting.ok()) return failed(waiting.error().message);
  return ok(cfg.StateDir + "/" + Journal::kFileName + " opens; " + std::to_string(waiting.value()) +
            " waiting jobs in it");
}

CheckResult checkProgram(const Environment& env, const char* program) {
  const std::string path = valueOf(env, "PATH");
  Result<std::string> found = lookPath(program, path);
  if (!found.ok()) return failed(std::string("not found on PATH (") + path + "): every job would fail");
  return ok(found.value());
}

CheckResult checkGiteaToken(const Config& cfg, const Environment&) {
  if (!cfg.Gitea.Enabled) return off("feedback on Gitea is off (VORNA_GITEA_URL, VORNA_GITEA_TOKEN)");
  if (Status init = initGiteaApi(); !init.ok()) return failed(init.error().message);
  GiteaApiOptions opts;
  opts.BaseURL = cfg.Gitea.URL;
  opts.Token = cfg.Gitea.Token;
  opts.CAFile = cfg.Gitea.CAFile;
  const std::string what = "GET " + cfg.Gitea.URL + (cfg.Gitea.URL.ends_with("/") ? "" : "/") + "api/v1/user";
  Result<ApiResponse> res = GiteaApi(std::move(opts)).call("GET", kUserPath);
  if (!res.ok()) return failed(what + ": " + res.error().message);
  if (res.value().Status != 200)
    return failed(what + ": " + std::to_string(res.value().Status) + ": the token does not work");
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(res.value().Body, ec);
  const boost::json::value* login = !ec && body.is_object() ? body.as_object().if_contains("login") : nullptr;
  if (!login || !login->is_string()) return failed(what + ": 200, but the answer names no login");
  const std::string name(login->as_string());
  if (!equalFoldAscii(name, "vorna"))
    return failed(what + ": 200, the token belongs to " + quote(name) + ", not vorna");
  return ok(what + ": 200, the token belongs to " + name);
}

// The MCP server the prompt tells the agent to use, in the CLI's user settings.
CheckResult checkMcpServer(const Config&, const Environment& env) {
  const std::string file = agentConfigFile(env);
  if (Status registered = giteaMcpRegistered(file); !registered.ok())
    return {CheckState::Warning, "no MCP server named gitea in " + file + " (" + registered.error().message +
                                     "): the agent cannot comment or open pull requests through it; register "
                                     "it with claude mcp add --scope user gitea ..."};
  return ok("gitea is registered in " + file);
}

// A job's sandbox made and `true` run in it, as a start-up does.
CheckResult checkSandbox(const Config& cfg, const Environment&) {
  if (cfg.Sandbox != SandboxMode::Bwrap)
    return {cfg.Sandbox == SandboxMode::Off ? CheckState::Off : CheckState::Warning,
            "jobs' commands run as this service's user (VORNA_SANDBOX is not bwrap)"};
  if (Status probed = probeSandbox(cfg); !probed.ok()) return failed(probed.error().message);
  return ok("bubblewrap runs a job's commands (VORNA_SANDBOX=bwrap)");
}

// With VORNA_EGRESS=allowlist, one sandbox with the relay: an allowed host
// reached through the proxy, another refused.
CheckResult checkEgress(const Config& cfg, const Environment&) {
  if (!cfg.Egress.on())
    return {cfg.Sandbox == SandboxMode::Bwrap && cfg.Egress.mode == EgressMode::Unset ? CheckState::Warning
                                                                                      : CheckState::Off,
            "a job's agent can reach any host the machine can (VORNA_EGRESS is not allowlist)"};
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return failed("cannot find this program's own file: " + ec.message());
  if (Status probed = probeEgress(cfg, self); !probed.ok()) return failed(probed.error().message);
  return ok(
      "a sandbox with the relay reached an allowed host through the proxy, and a host the list does not "
      "name was refused (VORNA_EGRESS=allowlist)");
}

const char* stateWord(CheckState state) {
  switch (state) {
    case CheckState::Ok:
      return "ok";
    case CheckState::Off:
      return "off";
    case CheckState::Warning:
      return "warning";
    case CheckState::Skipped:
      return "skipped";
    case CheckState::Failed:
      return "FAILED";
  }
  return "?";
}

}  // namespace

std::vector<StartupCheck> startupChecks() {
  return {
      {"log", checkLogOutput},
      {"user", checkUser},
      {"workspace", checkWorkspace},
      {"repository cache", checkRepoCache},
      {"job journal", checkJournal},
      {"git", [](const Config&, const Environment& env) { return checkProgram(env, "git"); }},
      {"claude", [](const Config&, const Environment& env) { return checkProgram(env, "claude"); }},
      {"mcp server", checkMcpServer},
      {"sandbox", checkSandbox},
      {"egress", checkEgress},
      {"gitea token", checkGiteaToken},
  };
}

std::string checkLine(const std::string& name, const CheckResult& result) {
  std::string word = stateWord(result.state);
  word.resize(std::max<std::size_t>(word.size() + 1, 8), ' ');
  return word + name + ": " + result.detail;
}

int runStartupChecks(const Environment& env, std::ostream& out, const std::vector<StartupCheck>& checks) {
  Result<Config> loaded = loadConfig(env);
  flushLog();  // its warnings first
  if (!loaded.ok()) {
    out << checkLine("settings", failed(loaded.error().message)) << "\n";
    return 1;
  }
  out << checkLine("settings", ok("read; listen " + loaded.value().ListenAddr)) << std::flush << "\n";
  bool anyFailed = false;
  for (const StartupCheck& check : checks) {
    CheckResult result = check.run(loaded.value(), env);
    flushLog();
    anyFailed = anyFailed || result.state == CheckState::Failed;
    out << checkLine(check.name, result) << "\n" << std::flush;
  }
  return anyFailed ? 1 : 0;
}
