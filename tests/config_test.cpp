#include "settings/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "base/utf8.h"
#include "gitea/events.h"
#include "support.h"

TEST(LoginList, SplitsAndTrims) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"alice", {"alice"}},
      {"alice, Bob ,carol", {"alice", "Bob", "carol"}},
      {"\talice\t,\u00a0bob", {"alice", "bob"}},
      {"a b", {"a b"}},  // only the ends are trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(parseLoginList(c.in), c.want) << c.in;
}

TEST(LoginList, ComparedUnderSimpleCaseFolding) {
  EXPECT_TRUE(equalFold("Alice", "aLICE"));
  EXPECT_TRUE(equalFold("\u00c4nne", "\u00e4NNE"));                    // Ä / ä
  EXPECT_TRUE(equalFold("\u039a\u03b1\u03c3", "\u03ba\u0391\u03a3"));  // Greek
  EXPECT_FALSE(equalFold("alice", "alicia"));
  EXPECT_FALSE(equalFold("alice", "alice "));
}

namespace {

using testing_support::LogCapture;
using testing_support::TempDir;

const Environment kMinimal = {{"VORNA_WEBHOOK_SECRET", "s"}};

Environment with(Environment env, const Environment& more) {
  for (const auto& [k, v] : more) env[k] = v;
  return env;
}

}  // namespace

TEST(LoadConfig, DefaultsAndValues) {
  struct Case {
    std::string name;
    Environment env;
    std::string listen;
    Duration timeout;
    std::vector<std::string> allowed;
    std::vector<std::string> logged;  // in this order, without headers
  };
  using std::chrono::minutes;
  const Case cases[] = {
      {"defaults", kMinimal, ":8020", minutes(20), {}, {}},
      {"empty values count as unset",
       with(kMinimal, {{"VORNA_LISTEN", ""}, {"VORNA_JOB_TIMEOUT", ""}, {"VORNA_ALLOWED_USERS", ""}}),
       ":8020",
       minutes(20),
       {},
       {}},
      {"values",
       with(kMinimal, {{"VORNA_LISTEN", "127.0.0.1:9000"},
                       {"VORNA_JOB_TIMEOUT", "1h30m"},
                       {"VORNA_ALLOWED_USERS", "a, B"}}),
       "127.0.0.1:9000",
       minutes(90),
       {"a", "B"},
       {}},
      {"zero and negative limits are kept",
       with(kMinimal, {{"VORNA_JOB_TIMEOUT", "-5m"}}),
       ":8020",
       minutes(-5),
       {},
       {}},
      {"invalid time limit: logged, default kept",
       with(kMinimal, {{"VORNA_JOB_TIMEOUT", "90"}}),
       ":8020",
       minutes(20),
       {},
       {"ignoring invalid VORNA_JOB_TIMEOUT=\"90\": time: missing unit in duration \"90\"\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Result<Config> cfg = loadConfig(c.env);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->ListenAddr, c.listen);
    EXPECT_EQ(cfg->WorkspaceRoot, "");
    EXPECT_EQ(cfg->JobTimeout, c.timeout);
    EXPECT_EQ(cfg->WebhookSecret, "s");
    EXPECT_EQ(cfg->AllowedUsers, c.allowed);
    EXPECT_EQ(log.take(), c.logged);
  }
}

TEST(LoadConfig, FatalCasesAreErrorsAndCreateNothing) {
  TempDir tmp;
  const std::string file = tmp.path + "/file";
  testing_support::writeFile(file, "x");
  const std::string unmade = tmp.path + "/never/made";
  struct Case {
    std::string name;
    Environment env;
    std::string error;
    std::vector<std::string> logged;  // before the error, which main logs last
  };
  const Case cases[] = {
      {"secret unset", {{"VORNA_WORKSPACE", unmade}}, "VORNA_WEBHOOK_SECRET is required but not set", {}},
      {"secret unset, state directory set",
       {{"VORNA_STATE_DIR", unmade}},
       "VORNA_WEBHOOK_SECRET is required but not set",
       {}},
      {"secret empty",
       {{"VORNA_WORKSPACE", unmade}, {"VORNA_WEBHOOK_SECRET", ""}},
       "VORNA_WEBHOOK_SECRET is required but not set",
       {}},
      {"an invalid time limit is still reported first",
       {{"VORNA_WORKSPACE", unmade}, {"VORNA_JOB_TIMEOUT", "soon"}},
       "VORNA_WEBHOOK_SECRET is required but not set",
       {"ignoring invalid VORNA_JOB_TIMEOUT=\"soon\": time: invalid duration \"soon\"\n"}},
      {"workspace root is a file",
       with(kMinimal, {{"VORNA_WORKSPACE", file}}),
       "create workspace root " + file + ": mkdir " + file + ": not a directory",
       {}},
      {"workspace root below a file",
       with(kMinimal, {{"VORNA_WORKSPACE", file + "/below"}}),
       "create workspace root " + file + "/below: mkdir " + file + ": not a directory",
       {}},
      {"state directory is a file",
       with(kMinimal, {{"VORNA_STATE_DIR", file}}),
       "create state directory " + file + ": mkdir " + file + ": not a directory",
       {}},
      {"state directory below a file",
       with(kMinimal, {{"VORNA_STATE_DIR", file + "/below"}}),
       "create state directory " + file + "/below: mkdir " + file + ": not a directory",
       {}},
      {"a Gitea URL that is not http(s), even without a token",
       with(kMinimal, {{"VORNA_WORKSPACE", unmade}, {"VORNA_GITEA_URL", "git.example.com"}}),
       "invalid VORNA_GITEA_URL=\"git.example.com\": it must begin with http:// or https://",
       {}},
      {"saving unfinished work neither on nor off",
       with(kMinimal, {{"VORNA_WORKSPACE", unmade}, {"VORNA_SAVE_PARTIAL", "sometimes"}}),
       "invalid VORNA_SAVE_PARTIAL=\"sometimes\": accepted values are true, false, 1, 0, yes, no (any letter "
       "case)",
       {}},
      {"commands neither on nor off",
       with(kMinimal, {{"VORNA_WORKSPACE", unmade}, {"VORNA_COMMANDS", "maybe"}}),
       "invalid VORNA_COMMANDS=\"maybe\": accepted values are true, false, 1, 0, yes, no (any letter case)",
       {}},
      {"retry days past a year",
       with(kMinimal, {{"VORNA_WORKSPACE", unmade}, {"VORNA_RETRY_DAYS", "366"}}),
       "invalid VORNA_RETRY_DAYS=\"366\": not a whole number of days from 0 to 365",
       {}},
      {"retry days not a number",
       with(kMinimal, {{"VORNA_WORKSPACE", unmade}, {"VORNA_RETRY_DAYS", "7d"}}),
       "invalid VORNA_RETRY_DAYS=\"7d\": not a whole number of days from 0 to 365",
       {}},
      {"an unreadable Gitea CA file",
       with(kMinimal, {{"VORNA_WORKSPACE", unmade},
                       {"VORNA_GITEA_URL", "https://git.example.com"},
                       {"VORNA_GITEA_TOKEN", "t0k"},
                       {"VORNA_GITEA_CA_FILE", tmp.path + "/none.pem"}}),
       "cannot read VORNA_GITEA_CA_FILE=\"" + tmp.path + "/none.pem\": no such file or directory",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Result<Config> cfg = loadConfig(c.env);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message, c.error);
    EXPECT_EQ(log.take(), c.logged);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path + "/never"));
}

TEST(LoadConfig, GiteaFeedbackIsOnWithURLAndToken) {
  struct Case {
    std::string name;
    Environment env;
    bool enabled;
    std::string url;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"unset", kMinimal, false, "", {}},
      {"both set",
       with(kMinimal, {{"VORNA_GITEA_URL", "http://127.0.0.1:3000/"}, {"VORNA_GITEA_TOKEN", "t0k"}}),
       true,
       "http://127.0.0.1:3000",
       {}},
      {"a URL alone: a warning after the lines of the settings before it",
       with(kMinimal, {{"VORNA_GITEA_URL", "https://git.example.com"}, {"VORNA_JOB_TIMEOUT", "90"}}),
       false,
       "https://git.example.com",
       {"ignoring invalid VORNA_JOB_TIMEOUT=\"90\": time: missing unit in duration \"90\"\n",
        "warning: VORNA_GITEA_URL is set but VORNA_GITEA_TOKEN is not: feedback on Gitea stays off\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Result<Config> cfg = loadConfig(c.env);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->Gitea.Enabled, c.enabled);
    EXPECT_EQ(cfg->Gitea.URL, c.url);
    EXPECT_EQ(log.take(), c.logged);
  }
}

TEST(LoadConfig, CreatesTheWorkspaceRootWithItsParents) {
  TempDir tmp;
  const std::string root = tmp.path + "/srv/ws/a";
  Result<Config> cfg = loadConfig(with(kMinimal, {{"VORNA_WORKSPACE", root}}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_EQ(cfg->WorkspaceRoot, root);
  EXPECT_TRUE(std::filesystem::is_directory(root));
  // Again, now that it exists.
  EXPECT_TRUE(loadConfig(with(kMinimal, {{"VORNA_WORKSPACE", root}})).ok());
}

TEST(LoadConfig, StateDirectoryIsCreatedWithItsParentsWhenSet) {
  TempDir tmp;
  const std::string dir = tmp.path + "/var/lib/state";
  Result<Config> unset = loadConfig(kMinimal);
  ASSERT_TRUE(unset.ok()) << unset.error().message;
  EXPECT_EQ(unset->StateDir, "");
  for (int round = 0; round < 2; round++) {  // the second time, it exists
    Result<Config> cfg = loadConfig(with(kMinimal, {{"VORNA_STATE_DIR", dir}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->StateDir, dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
  }
}

// Whatever the umask: the state directory and the mirrors are the service's
// own and always 0700; the workspace root only when the service made it.
TEST(LoadConfig, ItsOwnDirectoriesAre0700WhateverTheUmask) {
  TempDir tmp;
  const mode_t old = ::umask(022);
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  const std::string wide = tmp.path + "/wide";  // an operator's existing workspace root
  ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
  const std::string state = tmp.path + "/state", cache = tmp.path + "/cache";
  for (const std::string& dir : {state, cache}) ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  Result<Config> cfg = loadConfig(
      with(kMinimal, {{"VORNA_WORKSPACE", wide}, {"VORNA_STATE_DIR", state}, {"VORNA_REPO_CACHE", cache}}));
  const std::string made = tmp.path + "/made/root";
  Result<Config> fresh = loadConfig(with(kMinimal, {{"VORNA_WORKSPACE", made},
                                                    {"VORNA_STATE_DIR", tmp.path + "/made/state"},
                                                    {"VORNA_REPO_CACHE", tmp.path + "/made/cache"}}));
  ::umask(old);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_EQ(modeOf(state), 0700);
  EXPECT_EQ(modeOf(cache), 0700);
  EXPECT_EQ(modeOf(wide), 0755);
  for (const char* name : {"/made/root", "/made/state", "/made/cache"})
    EXPECT_EQ(modeOf(tmp.path + name), 0700) << name;
  EXPECT_EQ(modeOf(tmp.path + "/made"), 0755);  // a parent, as mkdir -p makes it
}

TEST(LoadConfig, ProcessEnvironmentIsWhatGetenvSees) {
  ASSERT_EQ(::setenv("VORNA_CONFIG_TEST", "a=b", 1), 0);
  Environment env = processEnvironment();
  ::unsetenv("VORNA_CONFIG_TEST");
  EXPECT_EQ(env["VORNA_CONFIG_TEST"], "a=b");
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* v = std::getenv(name)) {
      EXPECT_EQ(env[name], v) << name;
    }
  }
}

TEST(LoadConfig, KeptFailedWorkspaces) {
  const std::string kept = ": not a whole number of 0 or more; keeping the default 20\n";
  struct Case {
    std::string value;
    int want;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"", 20, {}},
      {"0", 0, {}},
      {"5", 5, {}},
      {"007", 7, {}},
      {"-1", 20, {"ignoring invalid VORNA_KEEP_FAILED=\"-1\"" + kept}},
      {"+3", 20, {"ignoring invalid VORNA_KEEP_FAILED=\"+3\"" + kept}},
      {" 3", 20, {"ignoring invalid VORNA_KEEP_FAILED=\" 3\"" + kept}},
      {"all", 20, {"ignoring invalid VORNA_KEEP_FAILED=\"all\"" + kept}},
      {"99999999999", 20, {"ignoring invalid VORNA_KEEP_FAILED=\"99999999999\"" + kept}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    LogCapture log;
    Result<Config> cfg = loadConfig(with(kMinimal, {{"VORNA_KEEP_FAILED", c.value}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->KeepFailed, c.want);
    EXPECT_EQ(log.take(), c.logged);
  }
}

TEST(LoadConfig, SavingUnfinishedWorkIsOffUnlessSwitchedOn) {
  const std::pair<std::string, bool> cases[] = {{"", false}, {"true", true}, {"YES", true}, {"0", false}};
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value);
    Environment env = kMinimal;
    if (!value.empty()) env["VORNA_SAVE_PARTIAL"] = value;
    Result<Config> cfg = loadConfig(env);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->SavePartial, on);
  }
}

TEST(LoadConfig, AdminListenIsOffUnlessSet) {
  const std::pair<Environment, std::string> cases[] = {
      {kMinimal, ""},
      {with(kMinimal, {{"VORNA_ADMIN_LISTEN", ""}}), ""},
      {with(kMinimal, {{"VORNA_ADMIN_LISTEN", "127.0.0.1:8021"}}), "127.0.0.1:8021"},
      {with(kMinimal, {{"VORNA_ADMIN_LISTEN", ":9100"}}), ":9100"},
  };
  for (const auto& [env, addr] : cases) {
    LogCapture log;
    Result<Config> cfg = loadConfig(env);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->AdminListenAddr, addr);
    EXPECT_EQ(cfg->ListenAddr, ":8020");
    EXPECT_TRUE(log.take().empty());
  }
}

TEST(LoadConfig, AdminHostsAreNamesInLowerCase) {
  const std::pair<Environment, std::vector<std::string>> cases[] = {
      {kMinimal, {}},
      {with(kMinimal, {{"VORNA_ADMIN_HOSTS", ""}}), {}},
      {with(kMinimal, {{"VORNA_ADMIN_HOSTS", "ops.example.com"}}), {"ops.example.com"}},
      {with(kMinimal, {{"VORNA_ADMIN_HOSTS", " Ops.Example.COM , bot_1-a ,"}}),
       {"ops.example.com", "bot_1-a"}},
  };
  for (const auto& [env, hosts] : cases) {
    LogCapture log;
    Result<Config> cfg = loadConfig(env);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->AdminHosts, hosts);
    EXPECT_TRUE(log.take().empty());
  }
  for (const char* bad : {"ops.example.com:8021", "ops example", "[::1]", "ops/x"}) {
    Result<Config> cfg = loadConfig(with(kMinimal, {{"VORNA_ADMIN_HOSTS", std::string("a.test,") + bad}}));
    ASSERT_FALSE(cfg.ok()) << bad;
    EXPECT_EQ(cfg.error().message, std::string("invalid VORNA_ADMIN_HOSTS=\"a.test,") + bad + "\": \"" + bad +
                                       "\" is not a host name (letters, digits, '-', '.' and '_'; no port)");
  }
}

TEST(LoadConfig, RepoCache) {
  TempDir tmp;
  const std::string cache = tmp.path + "/lib/mirrors";
  struct Case {
    std::string name;
    std::string value;
    std::string want;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"unset", "", "", {}},
      {"blank", " ", "", {}},
      {"absolute, made with its parents", cache + "/", cache, {}},
      {"relative: logged, none",
       "mirrors",
       "",
       {"ignoring invalid VORNA_REPO_CACHE=\"mirrors\": not an absolute path; every job clones over SSH\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Result<Config> cfg = loadConfig(with(kMinimal, {{"VORNA_REPO_CACHE", c.value}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->RepoCache, c.want);
    EXPECT_EQ(log.take(), c.logged);
  }
  EXPECT_TRUE(std::filesystem::is_directory(cache));

  // Like the workspace root: one that cannot be made ends start-up, and only
  // once every setting was read, so a missing secret makes nothing.
  const std::string file = tmp.path + "/file";
  testing_support::writeFile(file, "x");
  Result<Config> bad = loadConfig(with(kMinimal, {{"VORNA_REPO_CACHE", file + "/mirrors"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message,
            "create repository cache " + file + "/mirrors: mkdir " + file + ": not a directory");
  EXPECT_FALSE(loadConfig({{"VORNA_REPO_CACHE", tmp.path + "/never/made"}}).ok());
  EXPECT_FALSE(std::filesystem::exists(tmp.path + "/never"));
}

TEST(Switch, AcceptedValuesInAnyLetterCase) {
  struct Case {
    std::string in;
    std::optional<bool> want;  // absent: refused
  };
  const Case cases[] = {
      {"true", true},
      {"TRUE", true},
      {"True", true},
      {"1", true},
      {"yes", true},
      {"YeS", true},
      {"false", false},
      {"False", false},
      {"0", false},
      {"no", false},
      {"NO", false},
      {"", std::nullopt},
      {"maybe", std::nullopt},
      {"on", std::nullopt},
      {"off", std::nullopt},
      {" true", std::nullopt},
      {"true ", std::nullopt},
      {"01", std::nullopt},
      {"y", std::nullopt},
      {"ye\xc5\xbf", std::nullopt},  // U+017F folds to s, but only ASCII case counts
  };
  for (const auto& c : cases) {
    Result<bool> r = parseSwitch(c.in);
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.in;
    if (r.ok()) {
      EXPECT_EQ(r.value(), *c.want) << c.in;
    } else {
      EXPECT_EQ(r.error().message, "accepted values are true, false, 1, 0, yes, no (any letter case)");
    }
  }
}

TEST(LoadConfig, AgentReportTurnsAndBudget) {
  const std::string noLimit = ": not a whole number of 1 or more; the agent's turns are not limited\n";
  struct Case {
    Environment extra;
    bool report;
    int turns;
    double budget;
    std::vector<std::string> logged;
    std::string fatal;  // the error, when start-up fails
  };
  const Case cases[] = {
      {{}, false, 0, 0, {}, ""},
      {{{"VORNA_AGENT_REPORT", "true"}, {"VORNA_AGENT_MAX_TURNS", "30"}, {"VORNA_DAILY_BUDGET_USD", "12.50"}},
       true,
       30,
       12.5,
       {},
       ""},
      {{{"VORNA_AGENT_REPORT", "No"}, {"VORNA_DAILY_BUDGET_USD", "20"}}, false, 0, 20, {}, ""},
      {{{"VORNA_AGENT_MAX_TURNS", "0"}},
       false,
       0,
       0,
       {"ignoring invalid VORNA_AGENT_MAX_TURNS=\"0\"" + noLimit},
       ""},
      {{{"VORNA_AGENT_MAX_TURNS", "-2"}},
       false,
       0,
       0,
       {"ignoring invalid VORNA_AGENT_MAX_TURNS=\"-2\"" + noLimit},
       ""},
      {{{"VORNA_AGENT_MAX_TURNS", "ten"}},
       false,
       0,
       0,
       {"ignoring invalid VORNA_AGENT_MAX_TURNS=\"ten\"" + noLimit},
       ""},
      {{{"VORNA_AGENT_REPORT", "maybe"}},
       false,
       0,
       0,
       {},
       "invalid VORNA_AGENT_REPORT=\"maybe\": accepted values are true, false, 1, 0, yes, no (any letter "
       "case)"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Result<Config> cfg = loadConfig(with(kMinimal, c.extra));
    if (!c.fatal.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message, c.fatal);
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->AgentReportOn, c.report);
    EXPECT_EQ(cfg->AgentMaxTurns, c.turns);
    EXPECT_DOUBLE_EQ(cfg->DailyBudgetUsd, c.budget);
    EXPECT_EQ(log.take(), c.logged);
  }
  const std::string budgetError = ": not a positive amount of US dollars such as 20 or 12.50";
  for (const char* bad :
       {"0", "0.0", "-5", "+5", "1e3", "5.", ".5", "1.2.3", " 5", "inf", "nan", "$5", "5,00"}) {
    SCOPED_TRACE(bad);
    LogCapture log;
    Result<Config> cfg = loadConfig(with(kMinimal, {{"VORNA_DAILY_BUDGET_USD", bad}}));
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message, "invalid VORNA_DAILY_BUDGET_USD=" + quote(bad) + budgetError);
  }
}

TEST(LoadConfig, ProgressCommentIsOnUnlessSwitchedOff) {
  const std::pair<std::string, bool> cases[] = {
      {"", true}, {"true", true}, {"YES", true}, {"1", true}, {"false", false}, {"No", false}, {"0", false},
  };
  for (const auto& [text, want] : cases) {
    LogCapture log;
    auto cfg = loadConfig(with(kMinimal, {{"VORNA_PROGRESS_COMMENT", text}}));
    ASSERT_TRUE(cfg.ok()) << text << ": " << cfg.error().message;
    EXPECT_EQ(cfg->ProgressComment, want) << text;
  }
  LogCapture log;
  auto bad = loadConfig(with(kMinimal, {{"VORNA_PROGRESS_COMMENT", "sometimes"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(
      bad.error().message,
      "invalid VORNA_PROGRESS_COMMENT=\"sometimes\": accepted values are true, false, 1, 0, yes, no (any "
      "letter case)");
}

TEST(LoadConfig, UnreportedRunChargeDefaultsToOneDollar) {
  const std::string invalid = "\": not an amount of US dollars such as 1 or 0.50; keeping the default $1\n";
  const std::tuple<std::string, double, std::vector<std::string>> cases[] = {
      {"", 1.0, {}},
      {"0", 0, {}},
      {"0.50", 0.5, {}},
      {"-1", 1.0, {"ignoring invalid VORNA_UNREPORTED_RUN_USD=\"-1" + invalid}},
      {"inf", 1.0, {"ignoring invalid VORNA_UNREPORTED_RUN_USD=\"inf" + invalid}},
  };
  for (const auto& [text, usd, logged] : cases) {
    SCOPED_TRACE(text);
    LogCapture log;
    auto cfg = loadConfig(with(kMinimal, {{"VORNA_UNREPORTED_RUN_USD", text}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_DOUBLE_EQ(cfg->UnreportedRunUsd, usd);
    EXPECT_EQ(log.take(), logged);
  }
}

TEST(LoadConfig, AgentSettingSourcesAreTheUsersUnlessAllIsAsked) {
  struct Case {
    const char* text;
    std::optional<SettingSources> want;  // none: fatal
  };
  for (const Case& c :
       {Case{"", SettingSources::User}, Case{"user", SettingSources::User}, Case{"all", SettingSources::All},
        Case{"project", std::nullopt}, Case{"ALL", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    Result<Config> cfg = loadConfig(with(kMinimal, {{"VORNA_AGENT_SETTING_SOURCES", c.text}}));
    if (!c.want) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message, "invalid VORNA_AGENT_SETTING_SOURCES=" + quote(c.text) +
                                         ": accepted values are user and all");
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->AgentSettingSources, *c.want);
  }
}

TEST(ParseByteSize, UnitsArePowersOf1024) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"512K", 512u << 10},
      {"512M", 512u << 20},
      {"1G", 1u << 30},
      {"1GiB", 1u << 30},
      {"2T", std::uint64_t{2} << 40},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"1.5G", std::nullopt},
      {"-1", std::nullopt},
      {"1g", std::nullopt},
      {"1GB", std::nullopt},
      {" 1G", std::nullopt},
      {"9999999999T", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    Result<std::uint64_t> got = parseByteSize(text);
    EXPECT_EQ(got.ok(), want.has_value());
    if (got.ok() && want) {
      EXPECT_EQ(got.value(), *want);
    }
  }
}

TEST(LoadConfig, TheJobsTasksAndTmpHaveBoundsByDefault) {
  struct Case {
    Environment set;
    int tasks;
    std::uint64_t tmpBytes;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {{}, 512, 512u << 20, {}},
      {{{"VORNA_JOB_TASKS", "0"}, {"VORNA_JOB_TMP_SIZE", "64M"}}, 0, 64u << 20, {}},
      {{{"VORNA_JOB_TASKS", "many"}, {"VORNA_JOB_TMP_SIZE", "0"}},
       512,
       512u << 20,
       {"ignoring invalid VORNA_JOB_TASKS=\"many\": not a whole number of 0 or more; keeping the default "
        "512\n",
        "ignoring invalid VORNA_JOB_TMP_SIZE=\"0\": not a size such as 512M or 1G; keeping the default "
        "512M\n"}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    auto cfg = loadConfig(with(kMinimal, c.set));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->JobTasks, c.tasks);
    EXPECT_EQ(cfg->JobTmpBytes, c.tmpBytes);
    EXPECT_EQ(log.take(), c.logged);
  }
}

TEST(LoadConfig, TheRepositorysFileAndItsCaps) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    Environment extra;
    std::string repoConfig;
    Duration timeoutMax;
    std::vector<std::string> models;
    Duration setupTimeout;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"defaults", {}, ".gitea/vorna.yaml", 20min, {}, 10min, {}},
      {"set",
       {{"VORNA_REPO_CONFIG", ".vorna.yml"},
        {"VORNA_JOB_TIMEOUT", "30m"},
        {"VORNA_JOB_TIMEOUT_MAX", "2h"},
        {"VORNA_REPO_MODELS", "small, large"},
        {"VORNA_SETUP_TIMEOUT", "5m"}},
       ".vorna.yml",
       2h,
       {"small", "large"},
       5min,
       {}},
      {"the maximum follows VORNA_JOB_TIMEOUT",
       {{"VORNA_JOB_TIMEOUT", "45m"}},
       ".gitea/vorna.yaml",
       45min,
       {},
       10min,
       {}},
      {"empty: off", {{"VORNA_REPO_CONFIG", ""}}, "", 20min, {}, 10min, {}},
      {"invalid durations",
       {{"VORNA_JOB_TIMEOUT_MAX", "0s"}, {"VORNA_SETUP_TIMEOUT", "soon"}},
       ".gitea/vorna.yaml",
       20min,
       {},
       10min,
       {"ignoring invalid VORNA_JOB_TIMEOUT_MAX=\"0s\": not a positive duration; a repository's timeout is "
        "capped at VORNA_JOB_TIMEOUT\n",
        "ignoring invalid VORNA_SETUP_TIMEOUT=\"soon\": not a positive duration; keeping 10m0s\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Result<Config> cfg = loadConfig(with(kMinimal, c.extra));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->RepoConfig, c.repoConfig);
    EXPECT_EQ(cfg->JobTimeoutMax, c.timeoutMax);
    EXPECT_EQ(cfg->RepoModels, c.models);
    EXPECT_EQ(cfg->SetupTimeout, c.setupTimeout);
    EXPECT_EQ(log.take(), c.logged);
  }
  for (const char* bad : {"/etc/vorna.yaml", "../x.yaml", "-x", "dir/"}) {
    SCOPED_TRACE(bad);
    LogCapture log;
    Result<Config> cfg = loadConfig(with(kMinimal, {{"VORNA_REPO_CONFIG", bad}}));
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message, "invalid VORNA_REPO_CONFIG=" + quote(bad) +
                                       ": not a relative path of a file in the repository, such as "
                                       ".gitea/vorna.yaml");
  }
}

TEST(LoadConfig, DiskBounds) {
  struct Case {
    Environment set;
    std::uint64_t job;
    std::uint64_t reserveBytes;
    double reservePercent;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {{}, 0, 1u << 30, 5, {}},
      {{{"VORNA_JOB_DISK", "10G"}, {"VORNA_DISK_RESERVE", "2G"}}, std::uint64_t{10} << 30, 2u << 30, 0, {}},
      {{{"VORNA_DISK_RESERVE", "10%"}}, 0, 0, 10, {}},
      {{{"VORNA_DISK_RESERVE", "0"}}, 0, 0, 0, {}},
      {{{"VORNA_JOB_DISK", "big"}, {"VORNA_DISK_RESERVE", "150%"}},
       0,
       1u << 30,
       5,
       {"ignoring invalid VORNA_JOB_DISK=\"big\": not a size such as 10G or 500M; a job's workspace is not "
        "bounded\n",
        "ignoring invalid VORNA_DISK_RESERVE=\"150%\": not a size such as 1G nor a share such as 5%; keeping "
        "the "
        "default (1 GiB or 5 %, whichever is smaller)\n"}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    auto cfg = loadConfig(with(kMinimal, c.set));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->JobDiskBytes, c.job);
    EXPECT_EQ(cfg->DiskReserveBytes, c.reserveBytes);
    EXPECT_EQ(cfg->DiskReservePercent, c.reservePercent);
    EXPECT_EQ(log.take(), c.logged);
  }
}

TEST(LoadConfig, ResumingIsOffUnlessItemIsAsked) {
  struct Case {
    Environment extra;
    bool item;
    int days;
    std::size_t bytes;
    std::vector<std::string> logged;
    std::string fatal;
  };
  const Case cases[] = {
      {{}, false, 14, 32u << 20, {}, ""},
      {{{"VORNA_RESUME", "item"}, {"VORNA_RESUME_DAYS", "3"}, {"VORNA_RESUME_MAX_BYTES", "500KiB"}},
       true,
       3,
       500u << 10,
       {},
       ""},
      {{{"VORNA_RESUME", "off"}, {"VORNA_RESUME_MAX_BYTES", "1000000"}}, false, 14, 1000000, {}, ""},
      {{{"VORNA_RESUME_DAYS", "0"}, {"VORNA_RESUME_MAX_BYTES", "32MB"}},
       false,
       14,
       32u << 20,
       {"ignoring invalid VORNA_RESUME_DAYS=\"0\": not a whole number from 1 to 3650; keeping 14\n",
        "ignoring invalid VORNA_RESUME_MAX_BYTES=\"32MB\": not a size such as 32MiB, 500KiB or 1000000; "
        "keeping "
        "32MiB\n"},
       ""},
      {{{"VORNA_RESUME", "always"}},
       false,
       14,
       0,
       {},
       "invalid VORNA_RESUME=\"always\": accepted values are off and item"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Result<Config> cfg = loadConfig(with(kMinimal, c.extra));
    if (!c.fatal.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message, c.fatal);
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    EXPECT_EQ(cfg->ResumeItem, c.item);
    EXPECT_EQ(cfg->ResumeDays, c.days);
    EXPECT_EQ(cfg->ResumeMaxBytes, c.bytes);
    EXPECT_EQ(log.take(), c.logged);
  }
}
