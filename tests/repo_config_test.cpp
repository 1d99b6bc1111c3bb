// The repository's file: what its parser accepts and refuses, where it says
// a fault is, and how the operator's caps narrow what it asks for.
#include "settings/repo_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

Config cappedConfig() {
  Config cfg;
  cfg.AgentMaxTurns = 50;
  cfg.JobTimeout = 20min;
  cfg.JobTimeoutMax = 1h;
  cfg.RepoModels = {"small-model", "large-model"};
  return cfg;
}

TEST(RepoFile, ParsesAndAppliesUnderTheCaps) {
  struct Case {
    const char* name;
    std::string text;
    Config cfg;
    // Of the applied settings:
    bool enabled;
    std::vector<std::string> setup;
    int maxTurns;
    Duration timeout;
    std::string model;
    std::string instructions;
    std::vector<std::string> warnings;
    std::string described;
  };
  Config uncapped;
  uncapped.JobTimeout = 20min;
  uncapped.JobTimeoutMax = 20min;
  const Case cases[] = {
      {"every key within the caps",
       "version: 1\nenabled: true\ninstructions: |\n  Run `make test` before you push.\nsetup:\n  - npm ci\n"
       "  - make deps\nmax_turns: 40\ntimeout: 30m\nmodel: small-model\n",
       cappedConfig(),
       true,
       {"npm ci", "make deps"},
       40,
       30min,
       "small-model",
       "Run `make test` before you push.\n",
       {},
       "instructions, setup 2 commands, max_turns 40, timeout 30m, model small-model"},
      {"empty: the service's settings", "", cappedConfig(), true, {}, 50, 20min, "", "", {}, "nothing set"},
      {"comments only", "# nothing yet\n", cappedConfig(), true, {}, 50, 20min, "", "", {}, "nothing set"},
      {"max_turns over VORNA_AGENT_MAX_TURNS",
       "setup:\n  - make\nmax_turns: 99\n",
       cappedConfig(),
       true,
       {"make"},
       50,
       20min,
       "",
       "",
       {"line 3: max_turns 99 is above VORNA_AGENT_MAX_TURNS; using 50"},
       "setup 1 command, max_turns 50"},
      {"max_turns without a service limit",
       "max_turns: 99\n",
       uncapped,
       true,
       {},
       99,
       20min,
       "",
       "",
       {},
       "max_turns 99"},
      {"timeout over VORNA_JOB_TIMEOUT_MAX",
       "timeout: 2h\n",
       cappedConfig(),
       true,
       {},
       50,
       1h,
       "",
       "",
       {"line 1: timeout 2h is above VORNA_JOB_TIMEOUT_MAX; using 1h"},
       "timeout 1h"},
      {"timeout under the service's",
       "timeout: 90s\n",
       cappedConfig(),
       true,
       {},
       50,
       90s,
       "",
       "",
       {},
       "timeout 1m30s"},
      {"a model not listed",
       "\nmodel: huge-model\n",
       cappedConfig(),
       true,
       {},
       50,
       20min,
       "",
       "",
       {"line 2: model \"huge-model\" is not in VORNA_REPO_MODELS; using the service's model"},
       "model (refused)"},
      {"no model may be chosen without VORNA_REPO_MODELS",
       "model: small-model\n",
       uncapped,
       true,
       {},
       0,
       20min,
       "",
       "",
       {"line 1: model \"small-model\" is not in VORNA_REPO_MODELS; using the service's model"},
       "model (refused)"},
      {"enabled: false", "enabled: false\n", cappedConfig(), false, {}, 50, 20min, "", "", {}, "disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RepoFile> file = parseRepoFile(c.text);
    ASSERT_TRUE(file.ok()) << file.error().message;
    const RepoSettings s = applyRepoFile(file.value(), c.cfg);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.setup, c.setup);
    EXPECT_EQ(s.maxTurns, c.maxTurns);
    EXPECT_EQ(s.timeout, c.timeout);
    EXPECT_EQ(s.model, c.model);
    EXPECT_EQ(s.instructions, c.instructions);
    EXPECT_EQ(s.warnings, c.warnings);
    EXPECT_EQ(describeRepoSettings(file.value(), s), c.described);
  }
}

TEST(RepoFile, AFaultSaysWhereItIs) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // a prefix of the error when `whole` is false
    bool whole = true;
  };
  const Case cases[] = {
      {"unknown key", "version: 1\nsetup: []\nsetup_timeout: 5m\n", "line 3: unknown key \"setup_timeout\""},
      {"max_turns as a text", "max_turns: \"40\"\n", "line 1: max_turns: not a whole number of 1 or more"},
      {"max_turns zero", "max_turns: 0\n", "line 1: max_turns: not a whole number of 1 or more"},
      {"max_turns a fraction", "\n\nmax_turns: 4.5\n", "line 3: max_turns: not a whole number of 1 or more"},
      {"setup as one text", "setup: npm ci\n", "line 1: setup: not a list of commands"},
      {"setup with a mapping", "setup:\n  - npm ci\n  - run: x\n",
       "line 3: setup: each command must be a non-empty text"},
      {"enabled as yes", "enabled: yes\n", "line 1: enabled: not true or false"},
      {"timeout without a unit", "timeout: 30\n",
       "line 1: timeout: not a positive duration such as 30m or 1h30m"},
      {"timeout negative", "timeout: -5m\n", "line 1: timeout: not a positive duration such as 30m or 1h30m"},
      {"instructions as a list", "instructions:\n  - a\n", "line 2: instructions: not a text"},
      {"version 2", "version: 2\n", "line 1: version: only version 1 is known"},
      {"not a mapping", "- npm ci\n", "line 1: not a mapping of keys to values"},
      {"invalid YAML", "setup: [npm ci\nmax_turns: 3\n", "line ", false},
      {"a tab for indentation", "setup:\n\t- npm ci\n", "line 2: not valid YAML", false},
      {"oversize", "instructions: " + std::string(kMaxRepoConfigBytes, 'x') + "\n",
       "line 1: the file is larger than 64 KiB"},
      {"nested brackets", "setup: " + std::string(10000, '[') + "\n", "line 1: nested deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RepoFile> file = parseRepoFile(c.text);
    ASSERT_FALSE(file.ok());
    if (c.whole) {
      EXPECT_EQ(file.error().message, c.error);
    } else {
      EXPECT_EQ(file.error().message.rfind(c.error, 0), 0u) << file.error().message;
    }
  }
}

// At the bound is still a file; the bound is on the file, not its settings.
TEST(RepoFile, AFileOfExactlyTheBoundIsRead) {
  std::string text = "instructions: x\n# ";
  text += std::string(kMaxRepoConfigBytes - text.size() - 1, 'c') + "\n";
  ASSERT_EQ(text.size(), kMaxRepoConfigBytes);
  Result<RepoFile> file = parseRepoFile(text);
  ASSERT_TRUE(file.ok()) << file.error().message;
  ASSERT_TRUE(file->instructions.has_value());
  EXPECT_EQ(file->instructions->value, "x");
}

}  // namespace
