// The real binary: settings, start-up and fatal lines, exit statuses, and the
// answers the server gives on its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Runs the bot once per case with a chosen environment and judges it from outside, by exit status,
// log lines, HTTP answers and what it leaves on disk. Most tests take baseEnv(), add the settings
// under test and start a BotProcess. A start that should fail is awaited with waitExit() before
// its log is read; one that should succeed is awaited with waitForLog(), since its log is still
// growing. messages() then strips the timestamps, so that lines can be compared word for word and
// by position.
const std::regex kHeader(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// The log's lines without their headers.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  // The pattern is anchored at the start, so a date further along a line stays, and a line without
  // a header is kept whole instead of being dropped.
  for (const auto& l : lines(log)) out.push_back(std::regex_replace(l, kHeader, ""));
  return out;
}

// Returned by value, so each case can add or overwrite settings without affecting the next one.
std::map<std::string, std::string> baseEnv(int port) {
  return {{"VORNA_WEBHOOK_SECRET", "s"}, {"VORNA_LISTEN", "127.0.0.1:" + std::to_string(port)}};
}

}  // namespace

TEST(Startup, MissingSecretIsFatalBeforeAnythingElse) {
  TempDir tmp;
  const std::string root = tmp.path + "/never/made";
  // "unset" is a marker and not a secret: the loop leaves the variable out of env for it, while
  // the other value is put in as it stands.
  for (const char* secret : {"unset", ""}) {
    std::map<std::string, std::string> env = {{"VORNA_WORKSPACE", root}, {"VORNA_LISTEN", "127.0.0.1:0"}};
    if (std::string(secret) != "unset") env["VORNA_WEBHOOK_SECRET"] = secret;
    BotProcess bot(env);
    EXPECT_EQ(bot.waitExit(), 1);
    auto m = messages(bot.log());
    ASSERT_EQ(m.size(), 1u) << bot.log();
    EXPECT_NE(m[0].find("VORNA_WEBHOOK_SECRET"), std::string::npos);
    // The root is set in env, so its absence shows that the secret is checked before the workspace
    // is created.
    EXPECT_FALSE(fs::exists(root));
  }
}

TEST(Startup, InvalidPushGateIsFatal) {
  TempDir tmp;
  const std::string root = tmp.path + "/never/made";
  // Near misses of the accepted words: " true" shows that blanks are not trimmed, "2" that not
  // every number counts as on, and "y" that an abbreviation is not enough.
  for (const char* value : {"maybe", "on", " true", "2", "y"}) {
    SCOPED_TRACE(value);
    auto env = baseEnv(freePort());
    env["VORNA_REQUIRE_PUSH"] = value;
    env["VORNA_WORKSPACE"] = root;
    BotProcess bot(env);
    EXPECT_EQ(bot.waitExit(), 1);
    auto m = messages(bot.log());
    ASSERT_EQ(m.size(), 1u) << bot.log();
    EXPECT_EQ(m[0], "invalid VORNA_REQUIRE_PUSH=\"" + std::string(value) +
                        "\": accepted values are true, false, 1, 0, yes, no (any letter case)");
    EXPECT_FALSE(fs::exists(root));
  }
}

TEST(Startup, SandboxThatCannotBeHadIsFatal) {
  TempDir tmp;
  const std::string root = tmp.path + "/ws";
  struct Case {
    std::string value;
    std::string path;
    std::string fatal;
  };
  // "Bwrap" shows that letter case matters here, unlike for VORNA_REQUIRE_PUSH. The last case has
  // a valid value but a PATH with only the test's own directory, which holds no bwrap, so it fails
  // at the program lookup and not at the parsing.
  const Case cases[] = {
      {"maybe", "/usr/bin:/bin", "invalid VORNA_SANDBOX=\"maybe\": accepted values are bwrap and off"},
      {"Bwrap", "/usr/bin:/bin", "invalid VORNA_SANDBOX=\"Bwrap\": accepted values are bwrap and off"},
      {"bwrap", tmp.path,
       "VORNA_SANDBOX=bwrap, but no sandbox can be made here: bubblewrap is not installed (exec: \"bwrap\": "
       "executable file not found in $PATH)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto env = baseEnv(freePort());
    env["VORNA_SANDBOX"] = c.value;
    env["VORNA_WORKSPACE"] = root;
    env["PATH"] = c.path;
    BotProcess bot(env);
    EXPECT_EQ(bot.waitExit(), 1);
    EXPECT_EQ(messages(bot.log()), std::vector<std::string>{c.fatal}) << bot.log();
    // Nothing of the attempt is left among the workspaces.
    EXPECT_TRUE(!fs::exists(root) || fs::is_empty(root));
  }
}

TEST(Startup, StartupLineAndSettings) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::map<std::string, std::string> extra;
    std::vector<std::string> before;  // lines before the start-up line
    std::string line;                 // the start-up line, with PORT for the port
  };
  // Durations are expected in normalised form: "1h30m" comes back as 1h30m0s. A value that cannot
  // be parsed costs one warning and leaves the default of 20m0s, while 0s is valid and kept. In
  // "bad timeout quoted" the setting holds a real tab, which the log spells as \t in the first
  // quotation and as \x09 in the second; the raw strings expect those characters literally.
  const Case cases[] = {
      {"defaults",
       {{"TMPDIR", ""}},
       {},
       "vorna-bot listening on 127.0.0.1:PORT (workspace=/tmp (default), timeout=20m0s)"},
      {"tmpdir",
       {{"TMPDIR", "/var/tmp"}},
       {},
       "vorna-bot listening on 127.0.0.1:PORT (workspace=/var/tmp (default), timeout=20m0s)"},
      {"timeout",
       {{"VORNA_JOB_TIMEOUT", "1h30m"}, {"TMPDIR", "/tmp"}},
       {},
       "vorna-bot listening on 127.0.0.1:PORT (workspace=/tmp (default), timeout=1h30m0s)"},
      {"zero timeout",
       {{"VORNA_JOB_TIMEOUT", "0s"}, {"TMPDIR", "/tmp"}},
       {},
       "vorna-bot listening on 127.0.0.1:PORT (workspace=/tmp (default), timeout=0s)"},
      {"bad timeout",
       {{"VORNA_JOB_TIMEOUT", "90"}, {"TMPDIR", "/tmp"}},
       {R"(ignoring invalid VORNA_JOB_TIMEOUT="90": time: missing unit in duration "90")"},
       "vorna-bot listening on 127.0.0.1:PORT (workspace=/tmp (default), timeout=20m0s)"},
      {"bad timeout quoted",
       {{"VORNA_JOB_TIMEOUT", "1h 30m\t"}, {"TMPDIR", "/tmp"}},
       {R"(ignoring invalid VORNA_JOB_TIMEOUT="1h 30m\t": time: unknown unit "h " in duration "1h 30m\x09")"},
       "vorna-bot listening on 127.0.0.1:PORT (workspace=/tmp (default), timeout=20m0s)"},
      {"workspace",
       {{"VORNA_WORKSPACE", tmp.path + "/srv/ws/a/b"}},
       {},
       "vorna-bot listening on 127.0.0.1:PORT (workspace=" + tmp.path + "/srv/ws/a/b, timeout=20m0s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = freePort();
    auto env = baseEnv(port);
    for (const auto& [k, v] : c.extra) env[k] = v;
    BotProcess bot(env);
    std::string want = std::regex_replace(c.line, std::regex("PORT"), std::to_string(port));
    ASSERT_TRUE(bot.waitForLog(want)) << bot.log();
    auto m = messages(bot.log());
    ASSERT_GE(m.size(), c.before.size() + 1);
    for (size_t i = 0; i < c.before.size(); i++) EXPECT_EQ(m[i], c.before[i]);
    // The number of expected warnings is also the index of the start-up line: 0 for "defaults", 1
    // for "bad timeout". One more line ahead of it would shift it and fail here.
    EXPECT_EQ(m[c.before.size()], want);
    // It serves: an unknown path is answered.
    auto r = httpExchange(port, "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  // Every missing level of the workspace root was made, 0755 before the
  // umask; the root itself, which holds the jobs' clones, 0700 whatever it is.
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path + "/srv/ws/a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the level keeps 0755; with 077 it is down to 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(::stat((tmp.path + "/srv/ws/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST(Startup, WorkersSetting) {
  const std::string kept = ": not a whole number from 1 to 64; keeping the default 1";
  struct Case {
    std::string value;
    std::string warning;  // before the start-up line
    std::string line;     // right after it
  };
  // 1 and 64 are the ends of the range, 0 and 65 their neighbours outside it. "08" is read as
  // decimal 8, not refused as octal. The twenty-digit value does not fit in 64 bits and must be
  // refused like the others, not wrapped into the range.
  const Case cases[] = {
      {"1", "", ""},
      {"2", "", "running up to 2 jobs at once (VORNA_WORKERS)"},
      {"64", "", "running up to 64 jobs at once (VORNA_WORKERS)"},
      {"08", "", "running up to 8 jobs at once (VORNA_WORKERS)"},
      {"0", R"(ignoring invalid VORNA_WORKERS="0")" + kept, ""},
      {"65", R"(ignoring invalid VORNA_WORKERS="65")" + kept, ""},
      {"-2", R"(ignoring invalid VORNA_WORKERS="-2")" + kept, ""},
      {"+2", R"(ignoring invalid VORNA_WORKERS="+2")" + kept, ""},
      {" 2", R"(ignoring invalid VORNA_WORKERS=" 2")" + kept, ""},
      {"2.0", R"(ignoring invalid VORNA_WORKERS="2.0")" + kept, ""},
      {"four", R"(ignoring invalid VORNA_WORKERS="four")" + kept, ""},
      {"99999999999999999999", R"(ignoring invalid VORNA_WORKERS="99999999999999999999")" + kept, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    int port = freePort();
    auto env = baseEnv(port);
    env["VORNA_WORKERS"] = c.value;
    BotProcess bot(env);
    ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
    // A request's line comes after every start-up line.
    auto r = httpExchange(port, "GET /gitea-webhook HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    ASSERT_TRUE(bot.waitForLog("GET /gitea-webhook from")) << bot.log();
    auto m = messages(bot.log());
    // Ends as the index of the start-up line, or as m.size() when there is none, which the
    // assertion after the loop catches.
    size_t at = 0;
    while (at < m.size() && m[at].rfind("vorna-bot listening on ", 0) != 0) at++;
    // Asks for one line more than the start-up line, since m[at + 1] is read below. The request
    // above guarantees one even when no start-up line follows.
    ASSERT_LT(at + 1, m.size()) << bot.log();
    // The warning, when there is one, is all that comes before the start-up line.
    EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(at)),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    if (c.line.empty()) {
      // A single worker is not announced, whether it was asked for or is the default after a
      // refused value. The whole log is searched, not just the next line.
      EXPECT_EQ(bot.log().find("jobs at once"), std::string::npos) << bot.log();
    } else {
      EXPECT_EQ(m[at + 1], c.line);
    }
  }
}

TEST(Startup, EmptyListenMeansDefault) {
  // Port 0 never reaches the bot: the next line replaces the whole address.
  auto env = baseEnv(0);
  env["VORNA_LISTEN"] = "";
  BotProcess bot(env);
  // Whether :8020 is free here or not, the start-up line names it.
  EXPECT_TRUE(bot.waitForLog("vorna-bot listening on :8020 (")) << bot.log();
}

TEST(Startup, WorkspaceRootThatIsAFileIsFatal) {
  TempDir tmp;
  writeFile(tmp.path + "/file", "x");
  // The first root is itself a regular file; the second has one as its parent, so the directory
  // cannot be made. Both must be reported with the same reason.
  for (const std::string& root : {tmp.path + "/file", tmp.path + "/file/below"}) {
    auto env = baseEnv(freePort());
    env["VORNA_WORKSPACE"] = root;
    BotProcess bot(env);
    EXPECT_EQ(bot.waitExit(), 1);
    auto m = messages(bot.log());
    ASSERT_EQ(m.size(), 1u) << bot.log();
    // rfind() with position 0 can match only at the start, so this is a prefix test: the result is
    // 0 when the line begins with the text and npos otherwise.
    EXPECT_EQ(m[0].rfind("create workspace root " + root + ": ", 0), 0u) << m[0];
    EXPECT_NE(m[0].find("not a directory"), std::string::npos) << m[0];
  }
}

TEST(Startup, GiteaSettings) {
  TempDir tmp;
  const std::string token = "st4rtup-t0ken";
  struct Case {
    std::string name;
    std::map<std::string, std::string> extra;
    std::string fatal;                   // the one line of a start that fails
    std::vector<std::string> wantLines;  // otherwise: consecutive lines, with PORT for the port
  };
  // A case with a fatal text must exit with that single line, and its wantLines stay empty. The
  // first case shows that the URL is checked even when no token would make use of it. In "a URL
  // alone" the warning is expected ahead of the start-up line, while the lines about workers and
  // feedback in "on" come after it.
  const Case cases[] = {
      {"not http(s), even without a token",
       {{"VORNA_GITEA_URL", "git.example.com"}},
       R"(invalid VORNA_GITEA_URL="git.example.com": it must begin with http:// or https://)",
       {}},
      {"an unreadable CA file",
       {{"VORNA_GITEA_URL", "https://git.example.com"},
        {"VORNA_GITEA_TOKEN", token},
        {"VORNA_GITEA_CA_FILE", tmp.path + "/none.pem"}},
       R"(cannot read VORNA_GITEA_CA_FILE=")" + tmp.path + R"(/none.pem": no such file or directory)",
       {}},
      {"a URL alone",
       {{"VORNA_GITEA_URL", "https://git.example.com"}},
       "",
       {"warning: VORNA_GITEA_URL is set but VORNA_GITEA_TOKEN is not: feedback on Gitea stays off",
        "vorna-bot listening on 127.0.0.1:PORT (workspace="}},
      {"on",
       {{"VORNA_GITEA_URL", "http://127.0.0.1:1/"}, {"VORNA_GITEA_TOKEN", token}, {"VORNA_WORKERS", "2"}},
       "",
       {"vorna-bot listening on 127.0.0.1:PORT (workspace=", "running up to 2 jobs at once (VORNA_WORKERS)",
        "feedback on Gitea is on: http://127.0.0.1:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    auto env = baseEnv(port);
    for (const auto& [k, v] : c.extra) env[k] = v;
    BotProcess bot(env);
    if (!c.fatal.empty()) {
      EXPECT_EQ(bot.waitExit(), 1);
      EXPECT_EQ(messages(bot.log()), std::vector<std::string>{c.fatal}) << bot.log();
      continue;
    }
    ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
    if (c.name == "on") {
      // Nothing answers there: the token check ends in a warning, never more.
      ASSERT_TRUE(bot.waitForLog("warning: [feedback] token check GET /api/v1/user: connection failed: "))
          << bot.log();
    }
    auto m = messages(bot.log());
    // Looks for the first expected line up to its PORT. A line without PORT, like the warning in
    // "a URL alone", gives npos, and substr() then takes it whole.
    auto first = std::find_if(m.begin(), m.end(), [&](const std::string& l) {
      return l.starts_with(c.wantLines[0].substr(0, c.wantLines[0].find("PORT")));
    });
    ASSERT_NE(first, m.end()) << bot.log();
    // The lines must follow one another without a gap from the one found. They are compared as
    // beginnings, so "(workspace=" leaves the directory open.
    for (size_t i = 0; i < c.wantLines.size(); i++) {
      ASSERT_LT(first + i, m.end()) << bot.log();
      std::string want = c.wantLines[i];
      if (auto at = want.find("PORT"); at != std::string::npos) want.replace(at, 4, std::to_string(port));
      EXPECT_TRUE(first[i].starts_with(want)) << first[i];
    }
    // The token must not show up anywhere in the log, the warning about the failed token check
    // included.
    EXPECT_EQ(bot.log().find(token), std::string::npos);
    // Compares two booleans, so it checks both ways: the line must be there for "on" and must be
    // missing for the case that only has a URL.
    EXPECT_EQ(c.name == "on", bot.log().find("feedback on Gitea is on") != std::string::npos);
  }
}

TEST(Startup, ListenFailuresAreFatalAfterTheStartupLine) {
  // Hold a port so the service cannot have it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the kernel picks a free one. getsockname() then tells
  // which, and busy names the port really held.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // One address that is taken, one without a port and one whose port is above 65535. None of them
  // is caught before the start-up line, so each log must name the address there first and end with
  // the failure.
  for (const std::string& addr : {busy, std::string("no-port-here"), std::string("127.0.0.1:99999")}) {
    SCOPED_TRACE(addr);
    BotProcess bot({{"VORNA_WEBHOOK_SECRET", "s"}, {"VORNA_LISTEN", addr}});
    EXPECT_EQ(bot.waitExit(), 1);
    auto m = messages(bot.log());
    ASSERT_GE(m.size(), 2u) << bot.log();
    EXPECT_EQ(m[0].rfind("vorna-bot listening on " + addr + " (", 0), 0u);
    EXPECT_FALSE(m.back().empty());
    // Only the taken port has its reason checked; for the other two any last line that is not
    // empty will do.
    if (addr == busy) {
      EXPECT_NE(m.back().find("address already in use"), std::string::npos) << m.back();
    }
  }
  ::close(holder);
}

TEST(Startup, ServerAnswersOnItsOwn) {
  int port = freePort();
  BotProcess bot(baseEnv(port));
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
    std::string location;
    bool closed;
  };
  // A trailing slash makes another path and gets 404, whereas a doubled slash or a dot-dot that
  // reduces to the webhook's path is redirected there with its query kept. The last two requests
  // never reach a path: one is not HTTP, the other carries a header of 1024 * 1024 + 4096 =
  // 1052672 bytes of padding. After either, the server must close the connection.
  const Case cases[] = {
      {"other path", "GET /other HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n", "", false},
      {"trailing slash", "POST /gitea-webhook/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404,
       "404 page not found\n", "", false},
      {"doubled slash", "GET //gitea-webhook?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", 307, "", "/gitea-webhook?a=1",
       false},
      {"dot dot", "GET /x/../gitea-webhook HTTP/1.1\r\nHost: x\r\n\r\n", 307, "", "/gitea-webhook", false},
      {"garbage", "HELLO\r\n\r\n", 400, "400 Bad Request", "", true},
      {"huge head",
       "GET / HTTP/1.1\r\nHost: x\r\n" + std::string("X-Pad: ") + std::string(1024 * 1024 + 4096, 'a') +
           "\r\n\r\n",
       431, "431 Request Header Fields Too Large", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = httpExchange(port, c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // The body of a redirect is left unchecked; what counts there is the Location header.
    if (c.status != 307) {
      EXPECT_EQ(r->body, c.body);
    }
    if (!c.location.empty()) {
      // value_or() turns a missing header into a failed comparison, where reading the empty
      // optional would be undefined.
      EXPECT_EQ(r->header("location").value_or(""), c.location);
    }
    // False means that closing is not checked, not that the connection must stay open.
    if (c.closed) {
      EXPECT_TRUE(r->closed);
    }
  }
  // Still alive after all of it.
  auto r = httpExchange(port, "GET /other HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST(Startup, RepoCacheIsCreatedLikeTheWorkspaceRoot) {
  TempDir tmp;
  const std::string cache = tmp.path + "/lib/mirrors";
  {
    auto env = baseEnv(freePort());
    env["VORNA_REPO_CACHE"] = cache;
    BotProcess bot(env);
    // The newline is part of the text awaited, so the mirrors line is complete in the log before
    // m[1] is compared with it.
    ASSERT_TRUE(bot.waitForLog("(VORNA_REPO_CACHE)\n")) << bot.log();
    EXPECT_TRUE(fs::is_directory(cache));
    auto m = messages(bot.log());
    ASSERT_GE(m.size(), 2u) << bot.log();
    EXPECT_EQ(m[0].rfind("vorna-bot listening on ", 0), 0u) << m[0];
    EXPECT_EQ(m[1], "repository mirrors in " + cache + " (VORNA_REPO_CACHE)");
  }
  {
    auto env = baseEnv(freePort());
    env["VORNA_REPO_CACHE"] = "mirrors";
    BotProcess bot(env, tmp.path);
    ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
    auto m = messages(bot.log());
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(
        m[0],
        R"(ignoring invalid VORNA_REPO_CACHE="mirrors": not an absolute path; every job clones over SSH)");
    // The relative name is looked for under tmp.path, the directory handed to BotProcess above:
    // the setting must be ignored, not just complained about.
    EXPECT_FALSE(fs::exists(tmp.path + "/mirrors"));
    // Waiting for a later line is what gives the next check its worth: without it, the mirrors
    // line could be missing only because it was not written yet.
    ASSERT_TRUE(bot.waitForLog("VORNA_ALLOWED_USERS is not set")) << bot.log();  // after the mirrors line
    EXPECT_EQ(bot.log().find("repository mirrors in"), std::string::npos) << bot.log();
  }
  writeFile(tmp.path + "/file", "x");
  auto env = baseEnv(freePort());
  // Here the path is absolute but runs through a regular file. Unlike the relative one, which
  // costs a warning, this ends the start.
  env["VORNA_REPO_CACHE"] = tmp.path + "/file/mirrors";
  BotProcess bot(env);
  EXPECT_EQ(bot.waitExit(), 1);
  auto m = messages(bot.log());
  ASSERT_EQ(m.size(), 1u) << bot.log();
  // The message gives the whole path asked for and then the level at which mkdir failed, which is
  // the file and not the last directory.
  EXPECT_EQ(m[0], "create repository cache " + tmp.path + "/file/mirrors: mkdir " + tmp.path +
                      "/file: not a directory");
}
