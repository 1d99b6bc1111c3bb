#include "settings/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "base/text.h"

extern char** environ;

namespace {

constexpr Duration kDefaultTimeout = std::chrono::minutes(20);
constexpr int kMaxWorkers = 64;
constexpr const char* kDefaultRepoConfig = ".gitea/vorna.yaml";
constexpr Duration kDefaultSetupTimeout = std::chrono::minutes(10);

// The value, "" when unset.
std::string valueOf(const Environment& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// Creates dir and its missing parents with mode 0755, like `mkdir -p`; true
// when dir itself was made.
Result<bool> makeDirs(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::path p(dir);
  fs::path partial;
  bool made = false;
  for (const auto& part : p) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    made = false;
    if (::mkdir(partial.c_str(), 0755) == 0) {
      made = true;
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return makeError("mkdir " + partial.string() + ": " + errnoText(err));
  }
  return made;
}

// Digits only: no sign, blank or fraction slips through.
Result<int> wholeNumber(const std::string& text) {
  int n = 0;
  if (text.find_first_not_of("0123456789") != std::string::npos ||
      std::from_chars(text.data(), text.data() + text.size(), n).ec != std::errc{})
    return makeError("not a whole number");
  return n;
}

// Whose mode the service sets on a directory it uses: on its own ones
// always, on the others only when it made them.
enum class Owned { Always, WhenMade };

// Nothing when dir is unset; `what` names it in the error. The directory
// itself is made 0700 (set, so that the umask cannot widen it); its parents
// are made as `mkdir -p` would.
Status createDir(const std::string& dir, std::string_view what, Owned owned) {
  if (dir.empty()) return okStatus();
  Result<bool> made = makeDirs(dir);
  if (!made.ok()) return wrap("create " + std::string(what) + " " + dir, made.error());
  if ((made.value() || owned == Owned::Always) && ::chmod(dir.c_str(), 0700) != 0)
    return makeError("chmod " + std::string(what) + " " + dir + ": " + errnoText(errno));
  return okStatus();
}

// One step of loadConfig: reads a setting (or acts on those read) into cfg.
// A returned error ends start-up; a value that is merely invalid is logged and
// its default kept.
using Step = Status (*)(const Environment& env, Config& cfg);

Status readListen(const Environment& env, Config& cfg) {
  cfg.ListenAddr = valueOf(env, "VORNA_LISTEN");
  if (cfg.ListenAddr.empty()) cfg.ListenAddr = ":8020";
  return okStatus();
}

Status readAdminListen(const Environment& env, Config& cfg) {
  cfg.AdminListenAddr = valueOf(env, "VORNA_ADMIN_LISTEN");
  return okStatus();
}

// Names only: the Host check takes any port, and IP literals and localhost need no entry.
Status readAdminHosts(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_ADMIN_HOSTS");
  for (const std::string& name : parseLoginList(text)) {
    const bool usable = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
             c == '.' || c == '_';
    });
    if (!usable)
      return makeError("invalid VORNA_ADMIN_HOSTS=" + quote(text) + ": " + quote(name) +
                       " is not a host name (letters, digits, '-', '.' and '_'; no port)");
    cfg.AdminHosts.push_back(asciiLower(name));
  }
  return okStatus();
}

Status readWorkspaceRoot(const Environment& env, Config& cfg) {
  cfg.WorkspaceRoot = valueOf(env, "VORNA_WORKSPACE");
  return okStatus();
}

Status readJobTimeout(const Environment& env, Config& cfg) {
  cfg.JobTimeout = kDefaultTimeout;
  const std::string text = valueOf(env, "VORNA_JOB_TIMEOUT");
  if (text.empty()) return okStatus();
  auto parsed = parseDuration(text);
  if (parsed.ok()) {
    cfg.JobTimeout = parsed.value();
  } else {
    logLine("ignoring invalid VORNA_JOB_TIMEOUT=" + quote(text) + ": " + parsed.error().message);
  }
  return okStatus();
}

Status readWorkers(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_WORKERS");
  if (text.empty()) return okStatus();
  Result<int> n = wholeNumber(text);
  if (n.ok() && n.value() >= 1 && n.value() <= kMaxWorkers) {
    cfg.WorkerCount = n.value();
  } else {
    logLine("ignoring invalid VORNA_WORKERS=" + quote(text) + ": not a whole number from 1 to " +
            std::to_string(kMaxWorkers) + "; keeping the default 1");
  }
  return okStatus();
}

Status readKeepFailed(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_KEEP_FAILED");
  if (text.empty()) return okStatus();
  if (Result<int> n = wholeNumber(text); n.ok()) {
    cfg.KeepFailed = n.value();
  } else {
    logLine("ignoring invalid VORNA_KEEP_FAILED=" + quote(text) +
            ": not a whole number of 0 or more; keeping the default " + std::to_string(Config{}.KeepFailed));
  }
  return okStatus();
}

Status readWebhookSecret(const Environment& env, Config& cfg) {
  cfg.WebhookSecret = valueOf(env, "VORNA_WEBHOOK_SECRET");
  if (cfg.WebhookSecret.empty()) return makeError("VORNA_WEBHOOK_SECRET is required but not set");
  return okStatus();
}

Status readAllowedUsers(const Environment& env, Config& cfg) {
  cfg.AllowedUsers = parseLoginList(valueOf(env, "VORNA_ALLOWED_USERS"));
  return okStatus();
}

Status readRequirePush(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_REQUIRE_PUSH");
  if (text.empty()) return okStatus();
  Result<bool> parsed = parseSwitch(text);
  if (!parsed.ok())
    return makeError("invalid VORNA_REQUIRE_PUSH=" + quote(text) + ": " + parsed.error().message);
  cfg.RequirePush = parsed.value();
  return okStatus();
}

Status readRepoCache(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_REPO_CACHE");
  if (auto cache = parseRepoCache(text); cache.ok()) {
    cfg.RepoCache = cache.value();
  } else {
    logLine("ignoring invalid VORNA_REPO_CACHE=" + quote(text) + ": " + cache.error().message +
            "; every job clones over SSH");
  }
  return okStatus();
}

Status readGitea(const Environment& env, Config& cfg) {
  auto parsed = parseGiteaSettings(valueOf(env, "VORNA_GITEA_URL"), valueOf(env, "VORNA_GITEA_TOKEN"),
                                   valueOf(env, "VORNA_GITEA_CA_FILE"));
  if (!parsed.ok()) return parsed.error();
  cfg.Gitea = std::move(parsed).value();
  if (!cfg.Gitea.Warning.empty()) logLine(cfg.Gitea.Warning);
  return okStatus();
}

Status readProgressComment(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_PROGRESS_COMMENT");
  if (text.empty()) return okStatus();
  Result<bool> parsed = parseSwitch(text);
  if (!parsed.ok())
    return makeError("invalid VORNA_PROGRESS_COMMENT=" + quote(text) + ": " + parsed.error().message);
  cfg.ProgressComment = parsed.value();
  return okStatus();
}

Status readStateDir(const Environment& env, Config& cfg) {
  cfg.StateDir = valueOf(env, "VORNA_STATE_DIR");
  return okStatus();
}

Status readJournalURL(const Environment& env, Config& cfg) {
  cfg.JournalURL = valueOf(env, "VORNA_JOURNAL_URL");
  // libpq's own variable, kept here so that main can wipe it from what the
  // jobs inherit: with it, any job could open the shared database.
  if (!cfg.JournalURL.empty()) cfg.JournalPassword = valueOf(env, "PGPASSWORD");
  return okStatus();
}

// The lease must outlive a few renewals: shorter than a second, one slow
// round trip would end a healthy job.
Status readLease(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_LEASE");
  if (text.empty()) return okStatus();
  auto parsed = parseDuration(text);
  if (!parsed.ok()) return makeError("invalid VORNA_LEASE=" + quote(text) + ": " + parsed.error().message);
  if (parsed.value() < std::chrono::seconds(1))
    return makeError("invalid VORNA_LEASE=" + quote(text) + ": shorter than 1s");
  cfg.Lease = parsed.value();
  return okStatus();
}

Status readSandbox(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_SANDBOX");
  Result<SandboxMode> mode = parseSandboxMode(text);
  if (!mode.ok()) return makeError("invalid VORNA_SANDBOX=" + quote(text) + ": " + mode.error().message);
  cfg.Sandbox = mode.value();
  return okStatus();
}

Status readEgress(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_EGRESS");
  Result<EgressMode> mode = parseEgressMode(text);
  if (!mode.ok()) return makeError("invalid VORNA_EGRESS=" + quote(text) + ": " + mode.error().message);
  cfg.Egress.mode = mode.value();
  if (cfg.Egress.on() && cfg.Sandbox != SandboxMode::Bwrap)
    return makeError(
        "VORNA_EGRESS=allowlist needs VORNA_SANDBOX=bwrap: only a sandbox with a network of its own keeps "
        "the agent's connections to the proxy");
  const std::string allow = valueOf(env, "VORNA_EGRESS_ALLOW");
  Result<std::vector<EgressRule>> rules = parseEgressAllow(allow);
  if (!rules.ok())
    return makeError("invalid VORNA_EGRESS_ALLOW=" + quote(allow) + ": " + rules.error().message);
  cfg.Egress.allow = rules.value();
  const std::string priv = valueOf(env, "VORNA_EGRESS_PRIVATE");
  if (!priv.empty()) {
    Result<bool> parsed = parseSwitch(priv);
    if (!parsed.ok())
      return makeError("invalid VORNA_EGRESS_PRIVATE=" + quote(priv) + ": " + parsed.error().message);
    cfg.Egress.allowPrivate = parsed.value();
  }
  return okStatus();
}

Status readSavePartial(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_SAVE_PARTIAL");
  if (text.empty()) return okStatus();
  Result<bool> parsed = parseSwitch(text);
  if (!parsed.ok())
    return makeError("invalid VORNA_SAVE_PARTIAL=" + quote(text) + ": " + parsed.error().message);
  cfg.SavePartial = parsed.value();
  return okStatus();
}

// An on/off setting: its default when unset; any other value than parseSwitch takes is fatal.
Status readSwitch(const Environment& env, const char* name, bool& value) {
  const std::string text = valueOf(env, name);
  if (text.empty()) return okStatus();
  Result<bool> parsed = parseSwitch(text);
  if (!parsed.ok())
    return makeError("invalid " + std::string(name) + "=" + quote(text) + ": " + parsed.error().message);
  value = parsed.value();
  return okStatus();
}

Status readCommands(const Environment& env, Config& cfg) {
  return readSwitch(env, "VORNA_COMMANDS", cfg.Commands);
}

Status readCommitStatus(const Environment& env, Config& cfg) {
  if (Status s = readSwitch(env, "VORNA_COMMIT_STATUS", cfg.CommitStatus); !s.ok()) return s;
  const std::string context(trimSpace(valueOf(env, "VORNA_STATUS_CONTEXT")));
  if (!context.empty()) cfg.StatusContext = context;
  return okStatus();
}

Status readLabels(const Environment& env, Config& cfg) {
  cfg.TriggerLabel = std::string(trimSpace(valueOf(env, "VORNA_TRIGGER_LABEL")));
  cfg.LabelFailed = std::string(trimSpace(valueOf(env, "VORNA_LABEL_FAILED")));
  return okStatus();
}

// A whole number of days, 0 to 365; anything else is fatal, as the other journal settings are.
Status readRetryDays(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_RETRY_DAYS");
  if (text.empty()) return okStatus();
  const bool digits =
      text.size() <= 3 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(text) > 365)
    return makeError("invalid VORNA_RETRY_DAYS=" + quote(text) +
                     ": not a whole number of days from 0 to 365");
  cfg.RetryDays = std::stoi(text);
  return okStatus();
}

Status readAgentReport(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_AGENT_REPORT");
  if (text.empty()) return okStatus();
  Result<bool> parsed = parseSwitch(text);
  if (!parsed.ok())
    return makeError("invalid VORNA_AGENT_REPORT=" + quote(text) + ": " + parsed.error().message);
  cfg.AgentReportOn = parsed.value();
  return okStatus();
}

Status readAgentMaxTurns(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_AGENT_MAX_TURNS");
  if (text.empty()) return okStatus();
  if (Result<int> n = wholeNumber(text); n.ok() && n.value() >= 1) {
    cfg.AgentMaxTurns = n.value();
  } else {
    logLine("ignoring invalid VORNA_AGENT_MAX_TURNS=" + quote(text) +
            ": not a whole number of 1 or more; the agent's turns are not limited");
  }
  return okStatus();
}

Status readDailyBudget(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_DAILY_BUDGET_USD");
  if (text.empty()) return okStatus();
  if (Result<double> usd = parseDollars(text); usd.ok()) {
    cfg.DailyBudgetUsd = usd.value();
    return okStatus();
  }
  return makeError("invalid VORNA_DAILY_BUDGET_USD=" + quote(text) +
                   ": not a positive amount of US dollars such as 20 or 12.50");
}

// "0" charges such a run nothing; any other value is an amount as the budget's.
Status readUnreportedRun(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_UNREPORTED_RUN_USD");
  if (text.empty()) return okStatus();
  if (text == "0") {
    cfg.UnreportedRunUsd = 0;
  } else if (Result<double> usd = parseDollars(text); usd.ok()) {
    cfg.UnreportedRunUsd = usd.value();
  } else {
    logLine("ignoring invalid VORNA_UNREPORTED_RUN_USD=" + quote(text) +
            ": not an amount of US dollars such as 1 or 0.50; keeping the default $1");
  }
  return okStatus();
}

Status readAgentSettingSources(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_AGENT_SETTING_SOURCES");
  if (text.empty() || text == "user") {
    cfg.AgentSettingSources = SettingSources::User;
  } else if (text == "all") {
    cfg.AgentSettingSources = SettingSources::All;
  } else {
    // Unknown is refused rather than guessed: the wrong guess lets a branch's hooks run.
    return makeError("invalid VORNA_AGENT_SETTING_SOURCES=" + quote(text) +
                     ": accepted values are user and all");
  }
  return okStatus();
}

Status readJobTasks(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_JOB_TASKS");
  if (text.empty()) return okStatus();
  if (Result<int> n = wholeNumber(text); n.ok()) {
    cfg.JobTasks = n.value();
  } else {
    logLine("ignoring invalid VORNA_JOB_TASKS=" + quote(text) +
            ": not a whole number of 0 or more; keeping the default " + std::to_string(Config{}.JobTasks));
  }
  return okStatus();
}

// Set but empty turns the file off; unset is the usual place.
Status readRepoConfig(const Environment& env, Config& cfg) {
  auto it = env.find(std::string_view("VORNA_REPO_CONFIG"));
  cfg.RepoConfig = it == env.end() ? kDefaultRepoConfig : std::string(trimSpace(it->second));
  const std::string& path = cfg.RepoConfig;
  // A path inside the tree: git is given it after "HEAD:", where ".." or a
  // leading "/" would mean something else.
  const bool usable =
      path.empty() ||
      (path[0] != '/' && path[0] != '-' && path.back() != '/' && path.find("..") == std::string::npos &&
       path.find('\0') == std::string::npos && path.find(':') == std::string::npos);
  if (!usable)
    return makeError("invalid VORNA_REPO_CONFIG=" + quote(path) +
                     ": not a relative path of a file in the repository, such as .gitea/vorna.yaml");
  return okStatus();
}

// After VORNA_JOB_TIMEOUT: its default is that value.
Status readJobTimeoutMax(const Environment& env, Config& cfg) {
  cfg.JobTimeoutMax = cfg.JobTimeout;
  const std::string text = valueOf(env, "VORNA_JOB_TIMEOUT_MAX");
  if (text.empty()) return okStatus();
  auto parsed = parseDuration(text);
  if (parsed.ok() && parsed.value() > Duration::zero()) {
    cfg.JobTimeoutMax = parsed.value();
  } else {
    logLine("ignoring invalid VORNA_JOB_TIMEOUT_MAX=" + quote(text) +
            ": not a positive duration; a repository's timeout is capped at VORNA_JOB_TIMEOUT");
  }
  return okStatus();
}

Status readJobTmpSize(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_JOB_TMP_SIZE");
  if (text.empty()) return okStatus();
  if (Result<std::uint64_t> n = parseByteSize(text); n.ok() && n.value() > 0) {
    cfg.JobTmpBytes = n.value();
  } else {
    logLine("ignoring invalid VORNA_JOB_TMP_SIZE=" + quote(text) +
            ": not a size such as 512M or 1G; keeping the default 512M");
  }
  return okStatus();
}

Status readRepoModels(const Environment& env, Config& cfg) {
  cfg.RepoModels = parseLoginList(valueOf(env, "VORNA_REPO_MODELS"));
  return okStatus();
}

Status readSetupTimeout(const Environment& env, Config& cfg) {
  cfg.SetupTimeout = kDefaultSetupTimeout;
  const std::string text = valueOf(env, "VORNA_SETUP_TIMEOUT");
  if (text.empty()) return okStatus();
  auto parsed = parseDuration(text);
  if (parsed.ok() && parsed.value() > Duration::zero()) {
    cfg.SetupTimeout = parsed.value();
  } else {
    logLine("ignoring invalid VORNA_SETUP_TIMEOUT=" + quote(text) + ": not a positive duration; keeping " +
            formatDuration(kDefaultSetupTimeout));
  }
  return okStatus();
}

Status readSaveMax(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_SAVE_MAX");
  if (text.empty()) return okStatus();
  if (Result<std::uint64_t> n = parseByteSize(text); n.ok()) {
    cfg.SaveMaxBytes = n.value();
  } else {
    logLine("ignoring invalid VORNA_SAVE_MAX=" + quote(text) +
            ": not a size such as 100M; keeping the default 100M");
  }
  return okStatus();
}

Status readJobDisk(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_JOB_DISK");
  if (text.empty()) return okStatus();
  if (Result<std::uint64_t> n = parseByteSize(text); n.ok()) {
    cfg.JobDiskBytes = n.value();
  } else {
    logLine("ignoring invalid VORNA_JOB_DISK=" + quote(text) +
            ": not a size such as 10G or 500M; a job's workspace is not bounded");
  }
  return okStatus();
}

// A size, or a share of the file system such as "5%"; either replaces both defaults.
Status readDiskReserve(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_DISK_RESERVE");
  if (text.empty()) return okStatus();
  if (text.size() > 1 && text.back() == '%') {
    const std::string digits = text.substr(0, text.size() - 1);
    if (Result<int> n = wholeNumber(digits); n.ok() && n.value() <= 100) {
      cfg.DiskReserveBytes = 0;
      cfg.DiskReservePercent = n.value();
      return okStatus();
    }
  } else if (Result<std::uint64_t> n = parseByteSize(text); n.ok()) {
    cfg.DiskReserveBytes = n.value();
    cfg.DiskReservePercent = 0;
    return okStatus();
  }
  logLine("ignoring invalid VORNA_DISK_RESERVE=" + quote(text) +
          ": not a size such as 1G nor a share such as 5%; keeping the default (1 GiB or 5 %, whichever is "
          "smaller)");
  return okStatus();
}

Status readResume(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_RESUME");
  if (text.empty() || text == "off") {
    cfg.ResumeItem = false;
  } else if (text == "item") {
    cfg.ResumeItem = true;
  } else {
    return makeError("invalid VORNA_RESUME=" + quote(text) + ": accepted values are off and item");
  }
  return okStatus();
}

Status readResumeDays(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_RESUME_DAYS");
  if (text.empty()) return okStatus();
  if (Result<int> n = wholeNumber(text); n.ok() && n.value() >= 1 && n.value() <= 3650) {
    cfg.ResumeDays = n.value();
  } else {
    logLine("ignoring invalid VORNA_RESUME_DAYS=" + quote(text) +
            ": not a whole number from 1 to 3650; keeping " + std::to_string(Config{}.ResumeDays));
  }
  return okStatus();
}

Status readResumeMaxBytes(const Environment& env, Config& cfg) {
  const std::string text = valueOf(env, "VORNA_RESUME_MAX_BYTES");
  if (text.empty()) return okStatus();
  Result<std::uint64_t> bytes = parseByteSize(text);
  if (bytes.ok() && bytes.value() > 0 && bytes.value() <= (std::uint64_t{1} << 40)) {
    cfg.ResumeMaxBytes = static_cast<std::size_t>(bytes.value());
  } else {
    logLine("ignoring invalid VORNA_RESUME_MAX_BYTES=" + quote(text) +
            ": not a size such as 32MiB, 500KiB or 1000000; keeping 32MiB");
  }
  return okStatus();
}

// After every setting is read: nothing is created when start-up fails anyway.
Status createWorkspaceRoot(const Environment&, Config& cfg) {
  return createDir(cfg.WorkspaceRoot, "workspace root", Owned::WhenMade);
}

Status createRepoCache(const Environment&, Config& cfg) {
  return createDir(cfg.RepoCache, "repository cache", Owned::Always);
}

// The journal opens only a directory that exists. It holds delivery bodies:
// no other user may read it.
Status createStateDir(const Environment&, Config& cfg) {
  return createDir(cfg.StateDir, "state directory", Owned::Always);
}

// In this order: the order of the start-up lines depends on it. A new setting
// gets its own reader, listed before createWorkspaceRoot, one to a line.
// clang-format off
constexpr Step kSteps[] = {
    readListen,
    readAdminListen,
    readAdminHosts,
    readWorkspaceRoot,
    readJobTimeout,
    readWorkers,
    readKeepFailed,
    readWebhookSecret,
    readAllowedUsers,
    readRequirePush,
    readRepoCache,
    readGitea,
    readProgressComment,
    readStateDir,
    readJournalURL,
    readLease,
    readSandbox,
    readEgress,
    readSavePartial,
    readAgentReport,
    readAgentMaxTurns,
    readDailyBudget,
    readAgentSettingSources,
    readUnreportedRun,
    readRepoConfig,
    readJobTimeoutMax,
    readRepoModels,
    readSetupTimeout,
    readJobTasks,
    readJobTmpSize,
    readCommands,
    readRetryDays,
    readSaveMax,
    readJobDisk,
    readDiskReserve,
    readResume,
    readResumeDays,
    readResumeMaxBytes,
    readLabels,
    readCommitStatus,
    createWorkspaceRoot,
    createRepoCache,
    createStateDir,
};
// clang-format on

}  // namespace

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; e++) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));  // keeps the first of a name
  }
  return env;
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string systemTempDir() {
  return envOr("TMPDIR", "/tmp");
}

std::string displayPath(const std::string& path) {
  if (!path.empty()) return path;
  return systemTempDir() + " (default)";
}

std::vector<std::string> parseLoginList(const std::string& text) {
  std::vector<std::string> logins;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string_view login = trimSpace(std::string_view(text).substr(start, comma - start));
    if (!login.empty()) logins.emplace_back(login);
    start = comma + 1;
  }
  return logins;
}

Result<bool> parseSwitch(const std::string& text) {
  for (const char* yes : {"true", "1", "yes"})
    if (equalFoldAscii(text, yes)) return true;
  for (const char* no : {"false", "0", "no"})
    if (equalFoldAscii(text, no)) return false;
  return makeError("accepted values are true, false, 1, 0, yes, no (any letter case)");
}

Result<double> parseDollars(const std::string& text) {
  // Digits with at most one point between digits: no sign, exponent, blank or "inf".
  const std::size_t point = text.find('.');
  const bool shaped = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                      (point == std::string::npos || (point > 0 && point + 1 < text.size() &&
                                                      text.find('.', point + 1) == std::string::npos));
  double value = 0;
  if (!shaped || std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{} ||
      !(value > 0))
    return makeError("not a positive amount");
  return value;
}

Result<std::uint64_t> parseByteSize(std::string_view text) {
  const std::size_t digits = text.find_first_not_of("0123456789");
  std::uint64_t n = 0;
  if (digits == 0 ||
      std::from_chars(text.data(), text.data() + (digits == std::string_view::npos ? text.size() : digits), n)
              .ec != std::errc{})
    return makeError("not a size");
  std::string_view unit = digits == std::string_view::npos ? std::string_view() : text.substr(digits);
  int shift = 0;
  if (!unit.empty()) {
    static constexpr std::string_view kUnits = "KMGT";
    const std::size_t at = kUnits.find(unit[0]);
    const std::string_view rest = unit.substr(1);
    if (at == std::string_view::npos || !(rest.empty() || rest == "iB")) return makeError("not a size");
    shift = 10 * static_cast<int>(at + 1);
  }
  if (n > (std::uint64_t{1} << (63 - shift)) - 1) return makeError("not a size");
  return n << shift;
}

Result<Config> loadConfig(const Environment& env) {
  Config cfg;
  for (Step step : kSteps)
    if (Status s = step(env, cfg); !s.ok()) return s.error();
  return cfg;
}

Result<SandboxMode> parseSandboxMode(std::string_view text) {
  if (text.empty()) return SandboxMode::Unset;
  if (text == "bwrap") return SandboxMode::Bwrap;
  if (text == "off") return SandboxMode::Off;
  return makeError("accepted values are bwrap and off");
}

Result<std::string> parseRepoCache(std::string_view value) {
  std::string path(trimSpace(value));
  if (path.empty()) return std::string();
  if (path.front() != '/') return makeError("not an absolute path");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
