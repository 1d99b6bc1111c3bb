// The service's settings, read from the environment once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "settings/egress_settings.h"
#include "settings/gitea_settings.h"

enum class SandboxMode {
  Unset,  // as Off, with a start-up warning
  Off,
  Bwrap,
};

// "bwrap" or "off"; "" is Unset. Anything else is an error naming the accepted values.
Result<SandboxMode> parseSandboxMode(std::string_view text);

// Which of the agent CLI's settings files it reads (--setting-sources).
enum class SettingSources {
  User,  // the user's own only: nothing in the clone's .claude/ runs
  All,   // the CLI's default: the clone's project settings too
};

struct Config {
  std::string ListenAddr;                    // "host:port"; an empty host means every interface
  std::string AdminListenAddr;               // the operator's listener, same form; empty: off
  std::vector<std::string> AdminHosts;       // host names the operator's listener answers to, lower case
  std::string WorkspaceRoot;                 // empty: the system's temporary directory
  Duration JobTimeout{};                     // time limit of one agent run
  int WorkerCount = 1;                       // jobs that may run at once, 1 to 64
  int KeepFailed = 20;                       // failed jobs' workspaces kept, the newest; 0: none
  std::string WebhookSecret;                 // deliveries are signed with it
  std::vector<std::string> AllowedUsers;     // logins that may summon the bot; empty: everyone
  std::string RepoCache;                     // directory of the repository mirrors; empty: none
  GiteaSettings Gitea;                       // feedback on Gitea; off unless URL and token are set
  bool ProgressComment = true;               // with feedback on: one tracking comment per job
  bool RequirePush = false;                  // a summons counts only from a sender not shown unable to push
  std::string StateDir;                      // the job journal's directory; empty: jobs live in memory only
  SandboxMode Sandbox = SandboxMode::Unset;  // where a job's commands run: bubblewrap, or as the service
  bool SavePartial = false;    // at the time limit, unfinished work is pushed to a branch of its own
  bool AgentReportOn = false;  // the agent writes its stream of JSON records, which is read
  int AgentMaxTurns = 0;       // --max-turns for the agent; 0: no limit
  double DailyBudgetUsd = 0;   // the agent's reported costs allowed per UTC day; 0: no budget
  SettingSources AgentSettingSources = SettingSources::User;  // the agent reads the clone's .claude/ with All
  // What a run without its result record costs when its model has no known price.
  double UnreportedRunUsd = 1.0;
  std::string RepoConfig;               // the repository's own file, read from its default branch; "": none
  Duration JobTimeoutMax{};             // the longest timeout a repository's file may ask for
  std::vector<std::string> RepoModels;  // the models a repository's file may choose; empty: none
  Duration SetupTimeout{};              // all of a job's setup commands together
  // In the sandbox: the processes and threads one job may have at once; 0: no bound.
  int JobTasks = 512;
  // In the sandbox: the size of the job's /tmp in bytes.
  std::uint64_t JobTmpBytes = std::uint64_t{512} << 20;
  // The most new objects a save of unfinished work pushes; 0: no bound.
  std::uint64_t SaveMaxBytes = std::uint64_t{100} << 20;
  // The most one job's workspace may take on disk; 0: no bound.
  std::uint64_t JobDiskBytes = 0;
  // The free space kept on the workspaces' and the journal's file systems:
  // the smaller of the two that are set; both 0: none.
  std::uint64_t DiskReserveBytes = std::uint64_t{1} << 30;
  double DiskReservePercent = 5;
  // Where a sandboxed job may connect; with the sandbox only.
  EgressSettings Egress;
  bool Commands = true;       // "@vorna stop", "@vorna cancel" and "@vorna retry" comments are commands
  bool CommitStatus = false;  // a pull request's head gets vorna's commit status
  std::string StatusContext = "vorna";  // its context
  std::string TriggerLabel;             // a label whose application summons vorna; empty: none
  std::string LabelFailed;              // a label put on the item when its job fails; empty: none
  int RetryDays = 7;  // days the journal keeps the delivery of a job that did not end done; 0: none

  // A PostgreSQL journal shared by every instance (a libpq URI or key/value
  // string); it replaces the one in StateDir. Empty: none.
  std::string JournalURL;
  std::string JournalPassword;  // PGPASSWORD, with JournalURL only; a secret
  // With JournalURL: how long a running job's claim holds without renewal.
  Duration Lease = std::chrono::seconds(30);
  bool ResumeItem = false;                 // a job continues the agent session of its item's last job
  int ResumeDays = 14;                     // how long a kept session can be continued
  std::size_t ResumeMaxBytes = 32u << 20;  // the largest transcript that is kept
};

// The settings whose values are secrets. Once loadConfig has read them, main
// wipes them from the process's environment (see secrets.h), so that nothing
// the service starts can read them there.
inline constexpr const char* kSecretSettings[] = {"VORNA_WEBHOOK_SECRET", "VORNA_GITEA_TOKEN",
                                                  "VORNA_JOURNAL_URL"};

// Variables by name, as loadConfig reads them.
using Environment = std::map<std::string, std::string, std::less<>>;

// The process's environment; of a name given twice, the first value, as getenv sees it.
Environment processEnvironment();

// The variable's value when it is non-empty, else the default.
std::string envOr(const char* name, const std::string& fallback);

// The path, or "$TMPDIR (default)" ("/tmp (default)") when it is empty.
std::string displayPath(const std::string& path);

// Where workspaces go when WorkspaceRoot is empty: $TMPDIR, else "/tmp".
std::string systemTempDir();

// "alice, Bob ,carol" -> {"alice", "Bob", "carol"}; empty entries dropped.
std::vector<std::string> parseLoginList(const std::string& text);

// An on/off setting: true, false, 1, 0, yes or no, in any letter case.
Result<bool> parseSwitch(const std::string& text);

// A positive decimal amount such as "20" or "12.50"; nothing else.
Result<double> parseDollars(const std::string& text);

// A number of bytes: digits with an optional unit K, M, G or T (powers of
// 1024; "KiB", "MiB", ... too), such as "512M" or "1GiB". Nothing else, and
// nothing of 2^63 or more.
Result<std::uint64_t> parseByteSize(std::string_view text);

// Reads the settings one by one in a fixed order (listen address, the
// operator's listen address and host names, workspace root, time limit,
// workers, kept failed workspaces, secret, allowed users, push gate,
// repository cache, Gitea, progress comment, state directory, sandbox, saving
// unfinished work, the agent's report, turn limit, daily budget, setting
// sources, the repository's file and its caps, the setup's time limit,
// commands, the retry's days, resuming, the labels and the commit status), then
// creates the workspace root, the repository cache and the state directory.
// An empty variable counts as unset. An invalid optional value is logged
// ("ignoring invalid VORNA_JOB_TIMEOUT=...") as it is read and its default
// kept, and so is a Gitea setting without its partner. A missing secret, an
// unusable Gitea setting, or a directory among those that cannot be made,
// is the error; it is main that ends the process on it.
Result<Config> loadConfig(const Environment& env);

// The value of VORNA_REPO_CACHE: "" (no cache) when it is empty or blank, else
// the directory without trailing slashes. It must be absolute: git is given
// mirror paths from other working directories, and an absolute path can never
// be read as an scp-like "host:path" URL.
Result<std::string> parseRepoCache(std::string_view value);
