// The real binary's start-up warnings: who may summon (the allow-list and the
// push gate), the sandbox, running as root, git or claude missing from PATH,
// and the agent without its gitea MCP server, each written once after the
// start-up line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "support.h"

using namespace testing_support;

namespace {

// Matches the date, time and single space at the start of a log line, so that messages can be
// compared without their changing timestamps.
const std::regex kHeader(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// The messages after the start-up line, once the server answers: every
// start-up line is written before it listens.
std::vector<std::string> afterStartup(BotProcess& bot, int port) {
  // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. After a failure the function goes on and returns whatever was logged.
  EXPECT_TRUE(bot.waitForLog("vorna-bot listening on 127.0.0.1:" + std::to_string(port))) << bot.log();
  // The path is one the server does not know: a 404 is enough to prove that it answers, and so
  // that the start-up lines are complete.
  auto reply = httpExchange(port, "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply && reply->status == 404) << bot.log();
  std::vector<std::string> out;
  bool seen = false;
  for (const auto& l : lines(bot.log())) {
    std::string m = std::regex_replace(l, kHeader, "");
    // Tested before seen is updated, so the listening line itself is left out and the result
    // begins with the line after it.
    if (seen) out.push_back(m);
    seen = seen || m.rfind("vorna-bot listening on ", 0) == 0;
  }
  return out;
}

// The adjacent literals join into one log line; the breaks between them are not part of the
// message.
const std::string kAnyone =
    "warning: VORNA_ALLOWED_USERS is not set and VORNA_REQUIRE_PUSH is off: anyone who can comment on a "
    "repository the bot can see can run the agent; set VORNA_ALLOWED_USERS to a comma-separated list of "
    "logins, "
    "or VORNA_REQUIRE_PUSH=true, to restrict who may summon vorna";
const std::string kPush = "summons need push access (VORNA_REQUIRE_PUSH)";
const std::string kRoot =
    "warning: running as root: claude refuses --permission-mode bypassPermissions as root, so every job will "
    "fail; "
    "run vorna-bot as an unprivileged user";

const std::string kUnsandboxed =
    "warning: the agent runs as this service's user and can change what later jobs get (VORNA_SANDBOX=off)";
const std::string kSandboxed = "every job's commands run in a sandbox (VORNA_SANDBOX=bwrap)";
const std::string kOpenEgress =
    "warning: a job's agent can reach any host the machine can (VORNA_EGRESS=off)";

// The message quotes the file's full path, so the expected text has to be built from the HOME
// given to the process.
std::string noMcp(const std::string& home) {
  return "warning: no MCP server named gitea in " + home +
         "/.claude.json (no such file): the agent cannot comment or open pull requests through it";
}

// The path is quoted as it was set, so an empty PATH is expected to appear as "()".
std::string notFound(const std::string& program, const std::string& path) {
  return "warning: " + program + " not found on PATH (" + path + "): every job will fail";
}

}  // namespace

TEST(StartupWarnings, AfterTheStartupLine) {
  TempDir tmp;
  const std::string both = tmp.path + "/both", none = tmp.path + "/none", gitOnly = tmp.path + "/git-only";
  const std::string home = tmp.path + "/home", mcpHome = tmp.path + "/mcp-home";
  for (const auto& dir : {both, none, gitOnly, home, mcpHome}) ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // Only this home registers the server. The plain home stays empty, which gives the "no such
  // file" form of the warning.
  writeFile(mcpHome + "/.claude.json", R"({"mcpServers":{"gitea":{"command":"gitea-mcp"}}})");
  // Stubs that do nothing but exist and are executable, so the result does not depend on git or
  // claude being installed on the machine.
  writeFile(both + "/git", "#!/bin/sh\nexit 0\n", 0755);
  writeFile(both + "/claude", "#!/bin/sh\nexit 0\n", 0755);
  writeFile(gitOnly + "/git", "#!/bin/sh\nexit 0\n", 0755);
  // Present but not executable counts as missing.
  writeFile(gitOnly + "/claude", "#!/bin/sh\nexit 0\n", 0644);

  // Only root can be root: the line is expected exactly when the test runs as root.
  const std::vector<std::string> root =
      ::geteuid() == 0 ? std::vector<std::string>{kRoot} : std::vector<std::string>{};
  // Takes its first list by value and appends to that copy, so the const case table is left
  // unchanged.
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // The fields are not in log order: the lines are expected as first, sandbox, root, last. The
  // defaulted fields stand at the end so that most rows can omit them.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> first;                     // before the root warning
    std::vector<std::string> last;                      // after it
    // Leaving this out expects the unsandboxed warning; an explicit {} expects no sandbox line at
    // all, as in the row that sets VORNA_SANDBOX=off.
    std::vector<std::string> sandbox = {kUnsandboxed};  // between the two
    std::string home = "";                              // HOME: without the agent's gitea MCP server
  };
  // Unset and off differ here: an explicit off for the sandbox or egress silences its warning.
  // Blank list items are not counted, so " alice, ,Bob," is 2 logins, and ", ," is none and warns
  // as if the list were unset.
  const Case cases[] = {
      {"everything there, anyone may summon", {{"PATH", both}}, {kAnyone}, {}},
      {"neither program", {{"PATH", none}}, {kAnyone}, {notFound("git", none), notFound("claude", none)}},
      {"claude not executable", {{"PATH", gitOnly}}, {kAnyone}, {notFound("claude", gitOnly)}},
      {"empty PATH", {{"PATH", ""}}, {kAnyone}, {notFound("git", ""), notFound("claude", "")}},
      {"one login",
       {{"PATH", both}, {"VORNA_ALLOWED_USERS", "alice"}},
       {"summons allowed from 1 login (VORNA_ALLOWED_USERS)"},
       {}},
      {"two logins, blanks and empty items",
       {{"PATH", both}, {"VORNA_ALLOWED_USERS", " alice, ,Bob,"}},
       {"summons allowed from 2 logins (VORNA_ALLOWED_USERS)"},
       {}},
      {"only commas", {{"PATH", both}, {"VORNA_ALLOWED_USERS", ", ,"}}, {kAnyone}, {}},
      {"push gate alone", {{"PATH", both}, {"VORNA_REQUIRE_PUSH", "true"}}, {kPush}, {}},
      {"push gate and a list",
       {{"PATH", both}, {"VORNA_REQUIRE_PUSH", "Yes"}, {"VORNA_ALLOWED_USERS", "alice"}},
       {"summons allowed from 1 login (VORNA_ALLOWED_USERS)", kPush},
       {}},
      {"push gate off", {{"PATH", both}, {"VORNA_REQUIRE_PUSH", "FALSE"}}, {kAnyone}, {}},
      {"sandbox off: no warning", {{"PATH", both}, {"VORNA_SANDBOX", "off"}}, {kAnyone}, {}, {}},
      {"sandbox on",
       {{"PATH", both + ":/usr/bin:/bin"}, {"VORNA_SANDBOX", "bwrap"}},
       {kAnyone},
       {},
       {kSandboxed, kOpenEgress}},
      {"sandbox on, egress off: no warning",
       {{"PATH", both + ":/usr/bin:/bin"}, {"VORNA_SANDBOX", "bwrap"}, {"VORNA_EGRESS", "off"}},
       {kAnyone},
       {},
       {kSandboxed}},
      {"sandbox on, egress through the allow-list",
       {{"PATH", both + ":/usr/bin:/bin"},
        {"VORNA_SANDBOX", "bwrap"},
        {"VORNA_EGRESS", "allowlist"},
        {"VORNA_EGRESS_ALLOW", "registry.npmjs.org:443, *.pypi.org:443"}},
       {kAnyone},
       {},
       {kSandboxed,
        "a job's connections go only through the egress proxy's allow-list (VORNA_EGRESS=allowlist, 2 "
        "entries "
        "of VORNA_EGRESS_ALLOW)"}},
      {"the agent's gitea MCP server registered", {{"PATH", both}}, {kAnyone}, {}, {kUnsandboxed}, mcpHome},
      {"push gate off, a list",
       {{"PATH", both}, {"VORNA_REQUIRE_PUSH", "0"}, {"VORNA_ALLOWED_USERS", "alice"}},
       {"summons allowed from 1 login (VORNA_ALLOWED_USERS)"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own process on its own port, which also has to appear in the listening
    // line that afterStartup waits for.
    int port = freePort();
    auto env = c.env;
    env["VORNA_WEBHOOK_SECRET"] = "s";
    env["VORNA_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    // An empty home in the table stands for the directory without .claude.json, not for an empty
    // HOME.
    env["HOME"] = c.home.empty() ? home : c.home;
    BotProcess bot(env);
    std::vector<std::string> last = c.last;
    // Goes after any lines about missing programs, since the MCP warning is expected last of all.
    if (c.home.empty()) last.push_back(noMcp(home));
    // Compares the complete lists, so a missing, extra, repeated or misplaced line fails the case,
    // not just a wrong text.
    EXPECT_EQ(afterStartup(bot, port), concat(concat(concat(c.first, c.sandbox), root), last)) << bot.log();
  }
}
