// A repository's own file of settings for its jobs (VORNA_REPO_CONFIG, by
// default .gitea/vorna.yaml): what it says, and what of it applies under the
// operator's caps. A repository only narrows what the operator allows: none
// of its keys touches the push gate, the allow-list, the budget or the sandbox.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "settings/config.h"

// The most of the file that is read; a larger one is an error.
inline constexpr std::size_t kMaxRepoConfigBytes = 64 * 1024;

// One key the file set, with the line it is on (1-based) for the warnings.
template <typename T>
struct RepoValue {
  T value{};
  int line = 0;
};

// The file's keys as it gives them; each unset when absent.
struct RepoFile {
  std::optional<RepoValue<bool>> enabled;
  std::optional<RepoValue<std::string>> instructions;
  std::optional<RepoValue<std::vector<std::string>>> setup;
  std::optional<RepoValue<int>> maxTurns;
  std::optional<RepoValue<Duration>> timeout;
  std::optional<RepoValue<std::string>> model;
};

// The file's text as a RepoFile. Keys (all optional): version (1), enabled
// (true or false), instructions (text), setup (a list of commands), max_turns
// (a whole number of 1 or more), timeout (a duration such as 30m), model (a
// name). An empty file sets nothing. The error reads "line N: WHAT" for an
// unknown key, a value of the wrong type, invalid YAML, a file over
// kMaxRepoConfigBytes (line 1) or nesting too deep to be settings.
Result<RepoFile> parseRepoFile(std::string_view text);

// What applies to one job: the service's settings narrowed by the file.
struct RepoSettings {
  bool enabled = true;
  std::string instructions;        // "" when none
  std::vector<std::string> setup;  // in order
  int maxTurns = 0;                // --max-turns; 0: none
  Duration timeout{};              // the agent's time limit
  std::string model;               // --model; "": the CLI's own choice
  // One per value the caps changed or refused, as "line N: ...; using ...".
  std::vector<std::string> warnings;
};

// The service's settings alone: what a job without a usable file runs with.
RepoSettings serviceSettings(const Config& cfg);

// The file's keys over serviceSettings(cfg), each under its cap: max_turns at
// most VORNA_AGENT_MAX_TURNS when that is set, timeout at most
// VORNA_JOB_TIMEOUT_MAX (a value above a cap is used at the cap, with a
// warning), model only a name in VORNA_REPO_MODELS (another is ignored, with a
// warning).
RepoSettings applyRepoFile(const RepoFile& file, const Config& cfg);

// "30m", "1h30m", "45s", "1.5s": the shortest form that reads back as d.
std::string compactDuration(Duration d);

// What the file set, for its log line: "setup 1 command, max_turns 40,
// timeout 30m"; "nothing set" when it set nothing.
std::string describeRepoSettings(const RepoFile& file, const RepoSettings& applied);
