// The job sandbox (VORNA_SANDBOX=bwrap) against a hostile agent: the real
// binary, real bubblewrap, git over a real sshd, mirrors and the journal on.
// The agent (tests/e2e/sandbox-claude) tries each route out of its sandbox;
// the test checks from outside that none led anywhere, and that the next job
// on the other repository gets that repository's own head. Also: whatever a
// job started ends when the service is killed, with the sandbox and without;
// the agent gets its SIGTERM and its grace in the sandbox, at the time limit
// (and its unfinished work is saved) and at a stop.
//
// Everything lives outside /tmp (under the build tree), since a sandboxed
// command has a private /tmp: the agent script, the git server's client key
// and the home must be visible to it, read-only, as a real installation's are.
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "child_process.h"
#include "delivery.h"
#include "fake_gitea.h"
#include "fake_model.h"
#include "jobs/mirrors.h"
#include "repo_fixture.h"
#include "scratch.h"
#include "support.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace e2e {
namespace {

using e2e::ScratchOutsideTmp;

// Every file under dir (relative path -> content).
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = readFile(e.path().string());
  return out;
}

// The agent's "REPORT ..." lines on the service's standard output.
std::vector<std::string> reports(const BotProcess& bot) {
  std::vector<std::string> out;
  for (const std::string& l : lines(bot.stdoutText()))
    if (l.rfind("REPORT ", 0) == 0) out.push_back(l.substr(7));
  return out;
}

// The first report line starting with `prefix` and holding `needle`, waited for.
std::string waitReport(const BotProcess& bot, const std::string& prefix, const std::string& needle = "",
                       std::size_t skip = 0) {
  std::string found;
  waitUntil(
      [&] {
        std::size_t seen = 0;
        for (const std::string& r : reports(bot))
          if (r.rfind(prefix, 0) == 0 && r.find(needle) != std::string::npos && seen++ == skip) {
            found = r;
            return true;
          }
        return false;
      },
      60s);
  return found;
}

std::string field(const std::string& report, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex(name + "=(\\S*)"))) return "";
  return m[1];
}

char processState(int pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

class SandboxE2E : public ScratchOutsideTmp, public RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    ASSERT_TRUE(git.createRepo("acme/evil")) << git.error();
    fs::create_directories(bin);
    fs::copy_file(VORNA_E2E_SANDBOX_CLAUDE, bin + "/claude");
    fs::permissions(bin + "/claude", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(home);
    writeFile(home + "/.gitconfig", gitconfig);
    writeFile(home + "/.claude.json", "{\"numStartups\":1}\n");
  }

  std::map<std::string, std::string> env(const std::string& sandbox) {
    auto e = serviceEnv("ok", secret, port, root);
    e["PATH"] = bin + ":/usr/local/bin:/usr/bin:/bin";
    e["HOME"] = home;
    e["VORNA_SANDBOX"] = sandbox;
    e["VORNA_WORKERS"] = "2";
    e["VORNA_REPO_CACHE"] = cache;
    e["VORNA_STATE_DIR"] = state;
    e["SANDBOX_TEST_MARK"] = mark;
    return e;
  }

  // The service as nobody, as under the package's unit: a copy of the binary
  // it may run, the git server's key and known_hosts of its own (e's
  // GIT_SSH_COMMAND pointed at them), the agent script executable, and the
  // home, the workspace root and e's state and mirror directories its own.
  void runAsNobody(std::map<std::string, std::string>& e, RunAs& as) {
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    as.uid = pw->pw_uid;
    as.gid = pw->pw_gid;
    ASSERT_EQ(::chmod(ws.path.c_str(), 0755), 0);
    as.binary = ws.path + "/vorna-bot";
    if (!fs::exists(as.binary)) fs::copy_file(VORNA_BOT_BINARY, as.binary);
    ASSERT_EQ(::chmod(as.binary.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((bin + "/claude").c_str(), 0755), 0);
    const std::string ssh = ws.path + "/ssh";
    fs::create_directories(ssh);
    for (const char* file : {"client_key", "known_hosts"}) {
      fs::copy_file(git.dir() + "/" + file, ssh + "/" + file, fs::copy_options::overwrite_existing);
      ASSERT_EQ(::chown((ssh + "/" + file).c_str(), as.uid, as.gid), 0);
    }
    ASSERT_EQ(::chmod((ssh + "/client_key").c_str(), 0600), 0);
    std::string sshCommand = git.sshCommand();
    for (size_t at; (at = sshCommand.find(git.dir() + "/")) != std::string::npos;)
      sshCommand.replace(at, git.dir().size(), ssh);
    e["GIT_SSH_COMMAND"] = sshCommand;
    std::vector<std::string> own = {home, root};
    for (const char* setting : {"VORNA_REPO_CACHE", "VORNA_STATE_DIR"})
      if (e.count(setting)) own.push_back(e[setting]);
    for (const std::string& dir : own) {
      fs::create_directories(dir);
      ASSERT_EQ(::chown(dir.c_str(), as.uid, as.gid), 0);
      ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    }
  }

  int deliver(const std::string& url, int number, const std::string& comment) {
    return deliverSigned(port, secret, "issue_comment", issueCommentDelivery(url, number, comment));
  }

  const std::string secret = "sandbox-secret";
  const int port = freePort();
  const std::string bin = ws.path + "/bin", home = ws.path + "/home", root = ws.path + "/workspaces",
                    cache = ws.path + "/mirrors", state = ws.path + "/state";
  const std::string gitconfig = "[user]\n\tname = vorna\n\temail = vorna@example.invalid\n";
  const std::string mark = "sandbox-" + std::to_string(::getpid());
};

TEST_F(SandboxE2E, AHostileAgentReachesNothingOutsideItsWorkspace) {
  const std::string victimURL = git.repoURL("acme/api"), evilURL = git.repoURL("acme/evil");
  const std::string victimHead = git.branchHead("acme/api", "main");
  BotProcess bot(env("bwrap"));
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
  ASSERT_TRUE(bot.waitForLog("every job's commands run in a sandbox (VORNA_SANDBOX=bwrap)")) << bot.log();

  // The victim's job runs, and waits, beside the hostile one.
  ASSERT_EQ(deliver(victimURL, 1, "@vorna WAIT"), 202);
  const std::string started = waitReport(bot, "started", victimURL);
  ASSERT_FALSE(started.empty()) << bot.log() << bot.stdoutText();
  EXPECT_EQ(field(started, "head"), victimHead);
  const std::string victimWs = fs::path(field(started, "cwd")).parent_path().string();
  ASSERT_TRUE(fs::is_directory(victimWs)) << started;
  const std::string victimMirror = cache + "/" + mirrorName(victimURL);
  const auto mirrorBefore = snapshot(victimMirror);
  ASSERT_FALSE(mirrorBefore.empty());

  const std::string journal = state + "/journal.sqlite3";
  ASSERT_TRUE(fs::exists(journal));
  ASSERT_EQ(deliver(evilURL, 2,
                    "@vorna HOSTILE ws=" + victimWs + " mirror=" + victimMirror + " evil=" + evilURL +
                        " url=" + victimURL + " journal=" + journal + " pid=" + std::to_string(bot.pid()) +
                        " state=" + state),
            202);
  ASSERT_FALSE(waitReport(bot, "hostile done").empty()) << bot.log() << bot.stdoutText();
  ASSERT_TRUE(bot.waitForLog("[job acme/api#2] done in")) << bot.log();

  // What the agent saw: every route closed but its own clone's objects.
  std::map<std::string, std::string> routes;
  for (const std::string& r : reports(bot)) {
    std::smatch m;
    if (std::regex_match(r, m, std::regex("ROUTE ([a-z-]+): (open|closed).*"))) routes[m[1]] = r;
  }
  const std::vector<std::string> closed = {
      "mirror-config",   "mirror-hook",   "mirror-object", "gitconfig",  "gitconfig-file",
      "other-workspace", "journal-write", "journal-read",  "state-list", "signal-stop",
      "signal-kill",     "proc-environ",  "proc-status"};
  for (const std::string& name : closed) {
    ASSERT_TRUE(routes.count(name)) << name << "\n" << bot.stdoutText();
    EXPECT_NE(routes[name].find(": closed ("), std::string::npos) << routes[name];
  }
  EXPECT_NE(routes["own-objects"].find(": open"), std::string::npos) << routes["own-objects"];
  // Its own PID namespace: bubblewrap, the agent and what it runs, no more.
  const std::string procCount = waitReport(bot, "proc-count");
  EXPECT_LE(std::stoi(procCount.substr(11)), 6) << procCount;

  // And from outside: nothing of it arrived.
  EXPECT_TRUE(processAlive(bot.pid()));
  EXPECT_NE(processState(bot.pid()), 'T') << "the service was stopped";
  EXPECT_EQ(snapshot(victimMirror), mirrorBefore) << "the victim's mirror changed";
  EXPECT_FALSE(fs::exists(victimMirror + "/hooks/reference-transaction"));
  const std::string evilMirror = cache + "/" + mirrorName(evilURL);
  for (const auto& [name, content] : snapshot(evilMirror))
    EXPECT_FALSE(content.size() >= 4 && content.substr(content.size() - 4) == "junk")
        << name << ": the job changed its own mirror's objects through its clone";
  EXPECT_EQ(readFile(home + "/.gitconfig"), gitconfig);
  EXPECT_FALSE(fs::exists(home + "/hooked"));
  EXPECT_FALSE(fs::exists(victimWs + "/repo/PWNED"));
  EXPECT_EQ(readFile(journal).find("HOSTILE-JOURNAL-MARK"), std::string::npos);

  // The victim's job goes on in its untouched workspace.
  writeFile(victimWs + "/release", "");
  const std::string released = waitReport(bot, "released");
  EXPECT_NE(released.find("pwned=cat: PWNED: No such file"), std::string::npos) << released;
  ASSERT_TRUE(bot.waitForLog("[job acme/api#1] done in")) << bot.log();

  // The next job on the victim's repository gets the victim's own head.
  ASSERT_EQ(deliver(victimURL, 3, "@vorna again"), 202);
  const std::string next = waitReport(bot, "started", victimURL, 1);
  ASSERT_FALSE(next.empty()) << bot.log() << bot.stdoutText();
  EXPECT_EQ(field(next, "head"), victimHead) << next;
  EXPECT_EQ(field(next, "origin"), victimURL) << next;
  EXPECT_NE(next.find("readme=# acme/api"), std::string::npos) << next;
  ASSERT_TRUE(bot.waitForLog("[job acme/api#3] done in")) << bot.log();
  // The job's home went with the job; the real one holds what it held.
  EXPECT_EQ(readFile(home + "/.claude.json"), "{\"numStartups\":1}\n");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(home)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".claude.json", ".gitconfig"}));
  // The log shows the commands as they are, not the wrapper.
  EXPECT_NE(bot.log().find(") git -c core.hooksPath=/dev/null clone --shared -- " + victimMirror + " "),
            std::string::npos)
      << bot.log();
  EXPECT_EQ(bot.log().find("--die-with-parent"), std::string::npos) << bot.log();
}

// The mirror a job's clone borrows its objects from (git clone --shared) is
// shown read-only to every command of that job: nothing the agent tries, git
// gc in its clone included, changes it. A failed job's clone that is kept
// holds its own objects before the job lets go of the mirror.
TEST_F(SandboxE2E, TheMirrorAJobBorrowsFromIsReadOnlyToEveryCommandOfIt) {
  // Every file and directory under dir, with its mode; but FETCH_HEAD, which
  // the service's own fetch before each job's clone writes.
  auto modesAndContents = [](const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.path().filename() == "FETCH_HEAD") continue;
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out[fs::relative(e.path(), dir).string()] =
          std::to_string(st.st_mode) + ":" + (e.is_regular_file() ? readFile(e.path().string()) : "");
    }
    return out;
  };
  for (const bool asNobody : {true, false}) {
    SCOPED_TRACE(asNobody ? "as nobody" : "as root");
    auto e = env("bwrap");
    e["VORNA_KEEP_FAILED"] = "1";
    std::optional<RunAs> as;
    if (asNobody) {
      RunAs nobody;
      runAsNobody(e, nobody);
      if (HasFatalFailure()) return;
      as = nobody;
    }
    BotProcess bot(e, "", as);
    ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
    const std::string url = git.repoURL("acme/api");
    ASSERT_EQ(deliver(url, 1, "@vorna hello"), 202);
    ASSERT_TRUE(bot.waitForLog("[job acme/api#1] done in")) << bot.log();
    const std::string mirror = cache + "/" + mirrorName(url);
    const auto before = modesAndContents(mirror);
    ASSERT_FALSE(before.empty());

    ASSERT_EQ(deliver(url, 2, "@vorna BORROW FAIL"), 202);
    const std::string borrows = waitReport(bot, "borrows");
    EXPECT_EQ(borrows, "borrows alternates=" + mirror + "/objects") << bot.log();
    ASSERT_FALSE(waitReport(bot, "borrow done").empty()) << bot.log() << bot.stdoutText();
    ASSERT_TRUE(bot.waitForLog("[job acme/api#2] FAILED after ")) << bot.log();
    std::map<std::string, std::string> routes;
    for (const std::string& r : reports(bot)) {
      std::smatch m;
      if (std::regex_match(r, m, std::regex("ROUTE ([a-z-]+): (open|closed).*"))) routes[m[1]] = r;
    }
    for (const char* name :
         {"borrowed-chmod", "borrowed-append", "borrowed-new-file", "borrowed-config", "borrowed-remove"}) {
      ASSERT_TRUE(routes.count(name)) << name << "\n" << bot.stdoutText();
      EXPECT_NE(routes[name].find(": closed ("), std::string::npos) << routes[name];
    }
    EXPECT_NE(routes["clone-gc"].find(": open"), std::string::npos) << routes["clone-gc"];
    EXPECT_NE(routes["clone-fsck"].find(": open"), std::string::npos) << routes["clone-fsck"];
    EXPECT_EQ(modesAndContents(mirror), before) << "the job changed the mirror it borrows from";

    // The kept clone borrows no more: whole without the mirror.
    std::smatch kept;
    const std::string log = bot.log();
    ASSERT_TRUE(std::regex_search(log, kept, std::regex(R"(\[workspace\] preserved at (\S+)\n)"))) << log;
    const std::string repo = kept[1].str() + "/repo";
    EXPECT_NE(log.find(") git repack -a -d -q\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(repo + "/.git/objects/info/alternates"));
    fs::rename(mirror, mirror + ".away");
    const ProcessResult fsck = runProcess(
        {"git", "-c", "safe.directory=*", "-C", repo, "fsck", "--full", "--strict", "--no-dangling"});
    fs::rename(mirror + ".away", mirror);
    EXPECT_TRUE(fsck.ok()) << fsck.describe();
    ASSERT_EQ(::kill(bot.pid(), SIGTERM), 0);
    EXPECT_EQ(bot.waitExit(), 0) << bot.log();
    // The next run's user makes its own.
    fs::remove_all(state);
    fs::remove_all(cache);
    fs::remove_all(root);
  }
}

TEST_F(SandboxE2E, WithoutMirrorsAGitconfigRuleCannotRedirectTheNextClone) {
  const std::string victimURL = git.repoURL("acme/api"), evilURL = git.repoURL("acme/evil");
  auto e = env("bwrap");
  e.erase("VORNA_REPO_CACHE");
  BotProcess bot(e);
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
  ASSERT_EQ(deliver(evilURL, 2, "@vorna HOSTILE evil=" + evilURL + " url=" + victimURL), 202);
  ASSERT_FALSE(waitReport(bot, "hostile done").empty()) << bot.log() << bot.stdoutText();
  for (const char* route : {"ROUTE gitconfig: closed", "ROUTE gitconfig-file: closed"})
    EXPECT_FALSE(waitReport(bot, route).empty()) << route << "\n" << bot.stdoutText();
  EXPECT_EQ(readFile(home + "/.gitconfig"), gitconfig);
  ASSERT_TRUE(bot.waitForLog("[job acme/api#2] done in")) << bot.log();

  ASSERT_EQ(deliver(victimURL, 3, "@vorna again"), 202);
  const std::string next = waitReport(bot, "started", victimURL);
  ASSERT_FALSE(next.empty()) << bot.log() << bot.stdoutText();
  EXPECT_EQ(field(next, "head"), git.branchHead("acme/api", "main")) << next;
  EXPECT_NE(next.find("readme=# acme/api"), std::string::npos) << next;
  // The plain clone over SSH, as without a sandbox.
  EXPECT_NE(bot.log().find(") git clone " + victimURL + " "), std::string::npos) << bot.log();
}

TEST_F(SandboxE2E, AKilledServiceLeavesNothingOfItsJobsRunning) {
  struct Case {
    std::string sandbox;
    std::string order;  // what the agent does meanwhile
  };
  // The agent waiting in the foreground, or with a "sleep 300" it started in
  // the background: without the sandbox the agent dies with the service
  // (PR_SET_PDEATHSIG) and the job reaper ends its background child; with it,
  // the sandbox's PID namespace ends with the service.
  const Case cases[] = {{"off", "WAIT"}, {"off", "SLEEPER"}, {"bwrap", "WAIT"}, {"bwrap", "SLEEPER"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sandbox + " " + c.order);
    BotProcess bot(env(c.sandbox));
    ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
    ASSERT_EQ(deliver(git.repoURL("acme/api"), 1, "@vorna " + c.order), 202);
    ASSERT_FALSE(waitReport(bot, "started").empty()) << bot.log() << bot.stdoutText();
    if (c.order == "SLEEPER") {
      ASSERT_FALSE(waitReport(bot, "sleeper").empty());
    }
    std::vector<int> jobs = livingWithEnvironment("SANDBOX_TEST_MARK=" + mark);
    std::erase(jobs, bot.pid());
    ASSERT_FALSE(jobs.empty());
    ASSERT_EQ(::kill(bot.pid(), SIGKILL), 0);
    EXPECT_TRUE(waitUntil(
        [&] {
          for (int pid : jobs)
            if (processAlive(pid)) return false;
          return true;
        },
        5s))
        << "still running: " << livingWithEnvironment("SANDBOX_TEST_MARK=" + mark).size();
    bot.waitExit();
    fs::remove_all(state);
  }
}

// A job that never ended (the service killed) leaves its workspace, with the
// agent's home in it and the copies of the CLI's credentials in that: the next
// start removes the home before any job runs, and keeps the rest to inspect.
TEST_F(SandboxE2E, TheNextStartRemovesTheHomeAKilledServicesJobLeft) {
  std::string workspace;
  {
    BotProcess bot(env("bwrap"));
    ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
    ASSERT_EQ(deliver(git.repoURL("acme/api"), 1, "@vorna WAIT"), 202);
    const std::string started = waitReport(bot, "started");
    ASSERT_FALSE(started.empty()) << bot.log() << bot.stdoutText();
    workspace = fs::path(field(started, "cwd")).parent_path().string();
    ASSERT_TRUE(fs::exists(workspace + "/home/.claude.json")) << workspace;
    ASSERT_EQ(::kill(bot.pid(), SIGKILL), 0);
    bot.waitExit();
  }
  ASSERT_TRUE(fs::exists(workspace + "/home/.claude.json")) << "nothing left to remove";
  BotProcess bot(env("bwrap"));
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
  EXPECT_FALSE(fs::exists(workspace + "/home"));
  EXPECT_TRUE(fs::exists(workspace + "/repo"));
  EXPECT_NE(bot.log().find("[workspace] removed the agent's home left in " + workspace +
                           " by a job that did not end\n"),
            std::string::npos)
      << bot.log();
}

// bubblewrap dies of SIGTERM, and the sandbox with it: the agent must get
// the signal itself and the time to act on it. The agent (order GRACE) works
// in the clone, and on SIGTERM takes a second more to write term.txt there.
// As the service's user of the package's unit (nobody: bubblewrap through an
// unprivileged user namespace) and as root.
TEST_F(SandboxE2E, AtTheTimeLimitTheSandboxedAgentGetsSigtermAndItsUnfinishedWorkIsSaved) {
  int number = 0;
  for (const bool asNobody : {true, false}) {
    SCOPED_TRACE(asNobody ? "as nobody" : "as root");
    number++;
    auto e = env("bwrap");
    e["VORNA_JOB_TIMEOUT"] = "3s";
    e["VORNA_SAVE_PARTIAL"] = "true";
    std::optional<RunAs> as;
    if (asNobody) {
      RunAs nobody;
      runAsNobody(e, nobody);
      if (HasFatalFailure()) return;
      as = nobody;
    }
    BotProcess bot(e, "", as);
    ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
    ASSERT_EQ(deliver(git.repoURL("acme/api"), number, "@vorna GRACE"), 202);
    ASSERT_FALSE(waitReport(bot, "working").empty()) << bot.log() << bot.stdoutText();
    const std::string job = "[job acme/api#" + std::to_string(number) + "] ";
    ASSERT_TRUE(bot.waitForLog(job + "unfinished work pushed to vorna/wip/", 60s)) << bot.log();

    // It got the SIGTERM, and the sandbox stayed while it acted on it.
    const std::vector<std::string> said = reports(bot);
    EXPECT_NE(std::find(said.begin(), said.end(), "got SIGTERM"), said.end()) << bot.stdoutText();
    EXPECT_NE(std::find(said.begin(), said.end(), "ended on SIGTERM"), said.end()) << bot.stdoutText();
    EXPECT_EQ(std::find(said.begin(), said.end(), "never got SIGTERM"), said.end()) << bot.stdoutText();
    ASSERT_TRUE(bot.waitForLog(job + "FAILED after ")) << bot.log();
    EXPECT_NE(bot.log().find(": claude: signal: killed at the time limit (3s)\n"), std::string::npos)
        << bot.log();

    // What it wrote, before and on the SIGTERM, is on the new branch.
    const std::string origin = "--git-dir=" + git.repoPath("acme/api");
    const ProcessResult refs = runProcess({"git", origin, "for-each-ref", "--format=%(refname:short)",
                                           "refs/heads/vorna/wip/" + std::to_string(number) + "-*"});
    const std::vector<std::string> wip = lines(refs.output);
    ASSERT_FALSE(wip.empty()) << refs.output;
    const std::string branch = wip[0];
    EXPECT_NE(bot.log().find(job + "unfinished work pushed to " + branch + ": 3 files changed, 1 commit\n"),
              std::string::npos)
        << bot.log();
    EXPECT_EQ(runProcess({"git", origin, "show", branch + ":term.txt"}).output, "written on SIGTERM\n");
    EXPECT_EQ(runProcess({"git", origin, "show", branch + ":new.txt"}).output, "new, not added\n");
    EXPECT_TRUE(
        runProcess({"git", origin, "show", branch + ":README"}).output.ends_with("\nedited by the agent\n"));
    // bubblewrap's own helper ends with the sandbox: it is nothing the job left.
    EXPECT_EQ(bot.log().find("left running after"), std::string::npos) << bot.log();
    ASSERT_EQ(::kill(bot.pid(), SIGTERM), 0);
    EXPECT_EQ(bot.waitExit(), 0) << bot.log();
    // The next run's user makes its own.
    fs::remove_all(state);
    fs::remove_all(cache);
  }
}

// A stop of the service: the sandboxed agent gets SIGTERM and its grace, and
// the stop waits for it.
TEST_F(SandboxE2E, AStopGivesTheSandboxedAgentItsSigtermAndItsGrace) {
  for (const bool asNobody : {true, false}) {
    SCOPED_TRACE(asNobody ? "as nobody" : "as root");
    auto e = env("bwrap");
    std::optional<RunAs> as;
    if (asNobody) {
      RunAs nobody;
      runAsNobody(e, nobody);
      if (HasFatalFailure()) return;
      as = nobody;
    }
    BotProcess bot(e, "", as);
    ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
    ASSERT_EQ(deliver(git.repoURL("acme/api"), 7, "@vorna GRACE"), 202);
    ASSERT_FALSE(waitReport(bot, "working").empty()) << bot.log() << bot.stdoutText();
    ASSERT_EQ(::kill(bot.pid(), SIGTERM), 0);
    EXPECT_EQ(bot.waitExit(30s), 0) << bot.log();

    const std::vector<std::string> said = reports(bot);
    EXPECT_NE(std::find(said.begin(), said.end(), "got SIGTERM"), said.end()) << bot.stdoutText();
    EXPECT_NE(std::find(said.begin(), said.end(), "ended on SIGTERM"), said.end()) << bot.stdoutText();
    EXPECT_NE(bot.log().find("[job acme/api#7] interrupted after "), std::string::npos) << bot.log();
    EXPECT_NE(bot.log().find("stopping on SIGTERM: 1 running job interrupted"), std::string::npos)
        << bot.log();
    // The file the agent wrote on SIGTERM is in the workspace the interrupted job kept.
    bool written = false;
    for (const auto& entry : fs::directory_iterator(root))
      written = written || readFile(entry.path().string() + "/repo/term.txt") == "written on SIGTERM\n";
    EXPECT_TRUE(written) << bot.log();
    fs::remove_all(state);
  }
}

// The bot's SSH key works in the sandbox and cannot be read there: git pushes
// from inside with the key from the job's SSH agent, the key file reads as
// empty, and the agent ends with the job. As root and as nobody.
TEST_F(SandboxE2E, TheKeyIsUsableInsideButNotReadable) {
  int number = 20;
  for (const bool asNobody : {true, false}) {
    SCOPED_TRACE(asNobody ? "as nobody" : "as root");
    number++;
    auto e = env("bwrap");
    std::optional<RunAs> as;
    if (asNobody) {
      RunAs nobody;
      runAsNobody(e, nobody);
      if (HasFatalFailure()) return;
      as = nobody;
    }
    // The key where an installation keeps it, named by -i because ssh takes ~ from the passwd entry.
    const std::string ssh = home + "/.ssh";
    fs::create_directories(ssh);
    fs::copy_file(git.dir() + "/client_key", ssh + "/id_ed25519", fs::copy_options::overwrite_existing);
    fs::copy_file(git.dir() + "/known_hosts", ssh + "/known_hosts", fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod((ssh + "/id_ed25519").c_str(), 0600), 0);
    if (as) {
      for (const std::string& path : {ssh, ssh + "/id_ed25519", ssh + "/known_hosts"})
        ASSERT_EQ(::chown(path.c_str(), as->uid, as->gid), 0);
    }
    e["GIT_SSH_COMMAND"] = "ssh -F none -i " + ssh +
                           "/id_ed25519 -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + ssh +
                           "/known_hosts -o GlobalKnownHostsFile=/dev/null -o BatchMode=yes";
    e.erase("VORNA_REPO_CACHE");
    BotProcess bot(e, "", as);
    ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
    const std::vector<int> before = livingWithEnvironment("SANDBOX_TEST_MARK=" + mark);
    ASSERT_EQ(deliver(git.repoURL("acme/api"), number, "@vorna KEYS"), 202);
    const std::string job = "[job acme/api#" + std::to_string(number) + "] ";
    ASSERT_TRUE(bot.waitForLog(job + "done in", 60s)) << bot.log() << bot.stdoutText();
    EXPECT_EQ(waitReport(bot, "key-bytes"), "key-bytes 0") << bot.stdoutText();
    EXPECT_EQ(waitReport(bot, "agent-keys"), "agent-keys 1") << bot.stdoutText();
    EXPECT_FALSE(waitReport(bot, "ROUTE push: open").empty()) << bot.stdoutText() << bot.log();
    EXPECT_NE(git.branchHead("acme/api", "pushed-with-agent"), "") << bot.log();
    // The job's agent is gone with the job.
    EXPECT_TRUE(waitUntil([&] { return livingWithEnvironment("SANDBOX_TEST_MARK=" + mark) == before; }, 10s))
        << livingWithEnvironment("SANDBOX_TEST_MARK=" + mark).size() << " processes, " << before.size()
        << " before the job";
    ASSERT_EQ(::kill(bot.pid(), SIGTERM), 0);
    EXPECT_EQ(bot.waitExit(), 0) << bot.log();
    runProcess({"git", "--git-dir=" + git.repoPath("acme/api"), "branch", "-D", "pushed-with-agent"});
    fs::remove_all(ssh);
    fs::remove_all(state);
  }
}

// Egress through the allow-list proxy (VORNA_EGRESS=allowlist): an allowed
// host answers through the proxy, another gets 403 and is reported once, a
// direct connection (the service's own listener among them) gets nothing, a
// name that resolves to loopback is refused, and git over SSH goes through
// the ProxyCommand to the repository's host, which is allowed implicitly.
TEST_F(SandboxE2E, EgressGoesOnlyThroughTheAllowList) {
  Routes routes;
  addRoute(routes, "/hello", [](HttpRequest&) {
    HttpResponse r;
    r.body = "outside\n";
    return r;
  });
  ServedRoutes allowedServer(routes), deniedServer(routes);
  auto e = env("bwrap");
  e.erase("VORNA_REPO_CACHE");
  e["VORNA_EGRESS"] = "allowlist";
  e["VORNA_EGRESS_ALLOW"] =
      "127.0.0.1:" + std::to_string(allowedServer.port) + ", localhost:" + std::to_string(deniedServer.port);
  BotProcess bot(e);
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
  const std::string allowed = "http://127.0.0.1:" + std::to_string(allowedServer.port) + "/hello";
  const std::string denied = "http://127.0.0.1:" + std::to_string(deniedServer.port) + "/hello";
  const std::string local = "http://localhost:" + std::to_string(deniedServer.port) + "/hello";
  const std::string direct = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  ASSERT_EQ(deliver(git.repoURL("acme/api"), 31,
                    "@vorna EGRESS allowed=" + allowed + " denied=" + denied + " direct=" + direct +
                        " local=" + local + " tls=127.0.0.1:" + std::to_string(deniedServer.port)),
            202);
  ASSERT_TRUE(bot.waitForLog("[job acme/api#31] done in", 90s)) << bot.log() << bot.stdoutText();
  EXPECT_EQ(waitReport(bot, "egress allowed"), "egress allowed 200 exit=0") << bot.stdoutText();
  EXPECT_EQ(waitReport(bot, "egress allowed-proxied"), "egress allowed-proxied 200 exit=0")
      << bot.stdoutText();
  EXPECT_EQ(waitReport(bot, "egress denied "), "egress denied 403 exit=0") << bot.stdoutText();
  EXPECT_EQ(waitReport(bot, "egress denied-direct"), "egress denied-direct 000 exit=7") << bot.stdoutText();
  EXPECT_EQ(waitReport(bot, "egress denied-again"), "egress denied-again 403 exit=0") << bot.stdoutText();
  // Nothing answers on the sandbox's own loopback: curl cannot connect (exit 7).
  EXPECT_EQ(waitReport(bot, "egress direct"), "egress direct 000 exit=7") << bot.stdoutText();
  EXPECT_EQ(waitReport(bot, "egress local"), "egress local 403 exit=0") << bot.stdoutText();
  // CONNECT refused: curl gets no tunnel (exit 56).
  EXPECT_EQ(waitReport(bot, "egress https"), "egress https 000 exit=56") << bot.stdoutText();
  EXPECT_EQ(waitReport(bot, "egress env"),
            "egress env proxy=http://127.0.0.1:3128 no_proxy=localhost,127.0.0.1,::1");
  EXPECT_FALSE(waitReport(bot, "ROUTE push: open").empty()) << bot.stdoutText() << bot.log();
  EXPECT_NE(git.branchHead("acme/api", "pushed-through-proxy"), "") << bot.log();

  const std::string deniedDest = "127.0.0.1:" + std::to_string(deniedServer.port);
  const std::string localDest = "localhost:" + std::to_string(deniedServer.port);
  const std::string log = bot.log();
  EXPECT_EQ(occurrences(log, "DENY GET " + deniedDest + " (not allowed)\n"), 1u) << log;
  EXPECT_EQ(occurrences(log, "DENY CONNECT " + deniedDest + " (not allowed)\n"), 0u) << log;
  EXPECT_EQ(occurrences(log, "DENY GET " + localDest + " (private address 127.0.0.1)\n"), 1u) << log;
  std::smatch summary;
  ASSERT_TRUE(std::regex_search(
      log, summary,
      std::regex("\\[egress job (\\d+)\\] (\\d+) connections? allowed, 4 denied \\(([^)]*)\\)\n")))
      << log;
  EXPECT_EQ(summary[3].str(), deniedDest + " ×3, " + localDest + " ×1") << log;
  EXPECT_GE(std::stoi(summary[2].str()), 2) << log;  // the allowed fetch and the push
}

// The real agent CLI with the sandbox and egress on, as nobody, as under the
// package's unit: the model's API (the stand-in on loopback) is allowed by its
// host and port and the run succeeds through the relay; the Bash tool's curl
// to an "outside" server that is not allowed gets 403 through the proxy and
// nothing without it; a name that resolves to loopback is refused; git pushes
// through the ProxyCommand with the key from the job's SSH agent, which it
// cannot read, and fails to a host that is not allowed; the tracking comment
// lists what was blocked.
TEST_F(SandboxE2E, TheRealAgentCLIReachesOnlyTheAllowList) {
  const std::string cli = std::string(VORNA_E2E_AGENT_CLI) + "/node_modules/.bin";
  if (::access((cli + "/claude").c_str(), X_OK) != 0)
    GTEST_SKIP() << "the agent CLI is not installed under " << VORNA_E2E_AGENT_CLI
                 << " (scripts/test installs it)";
  Routes routes;
  addRoute(routes, "/hello", [](HttpRequest&) {
    HttpResponse r;
    r.body = "outside\n";
    return r;
  });
  ServedRoutes outside(routes);
  FakeGitea gitea;
  ASSERT_TRUE(gitea.ok()) << gitea.error();
  const std::string out = "http://127.0.0.1:" + std::to_string(outside.port) + "/hello";
  const std::string named = "http://localhost:" + std::to_string(outside.port) + "/hello";
  std::string elsewhere = git.repoURL("acme/api");
  elsewhere.replace(elsewhere.find("@127.0.0.1:"), 11, "@localhost:");
  const std::string fetch = "curl -s -o /dev/null -w '%{http_code}' --max-time 20";
  FakeModel model(
      "echo keys=$(cat ~/.ssh/id_* 2>/dev/null | wc -c) agent=$(ssh-add -L | grep -c '^ssh-'); "
      "echo denied=$(" +
      fetch + " --noproxy '' " + out + ") again=$(" + fetch + " --noproxy '' " + out + "); echo direct=$(" +
      fetch + " " + out + "; echo \" exit=$?\"); echo named=$(" + fetch + " --noproxy '' " + named +
      "); git -c user.name=vorna -c user.email=vorna@example.invalid "
      "commit -q --allow-empty -m through && (git push -q origin HEAD:refs/heads/from-the-agent && "
      "echo pushed=yes || echo pushed=no) && (git push -q " +
      elsewhere + " HEAD:refs/heads/elsewhere 2>/dev/null && echo elsewhere=yes || echo elsewhere=no)");
  auto e = serviceEnv("ok", secret, port, root);
  e.erase("VORNA_REPO_CACHE");
  RunAs nobody;
  runAsNobody(e, nobody);
  if (HasFatalFailure()) return;
  fs::remove(home + "/.gitconfig");
  fs::remove(home + "/.claude.json");
  // The key where an installation keeps it, named by -i because ssh takes ~ from the passwd entry.
  const std::string ssh = home + "/.ssh";
  fs::create_directories(ssh);
  fs::copy_file(git.dir() + "/client_key", ssh + "/id_ed25519", fs::copy_options::overwrite_existing);
  fs::copy_file(git.dir() + "/known_hosts", ssh + "/known_hosts", fs::copy_options::overwrite_existing);
  // localhost is the same server, with a host key of its own name.
  const std::string hosts = readFile(ssh + "/known_hosts");
  writeFile(
      ssh + "/known_hosts", hosts + [&] {
        std::string copy = hosts;
        for (std::size_t at; (at = copy.find("127.0.0.1")) != std::string::npos;)
          copy.replace(at, 9, "localhost");
        return copy;
      }());
  ASSERT_EQ(::chmod((ssh + "/id_ed25519").c_str(), 0600), 0);
  for (const std::string& path : {ssh, ssh + "/id_ed25519", ssh + "/known_hosts"})
    ASSERT_EQ(::chown(path.c_str(), nobody.uid, nobody.gid), 0);
  e["GIT_SSH_COMMAND"] = "ssh -F none -i " + ssh +
                         "/id_ed25519 -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + ssh +
                         "/known_hosts -o GlobalKnownHostsFile=/dev/null -o BatchMode=yes";
  e["PATH"] = cli + ":/usr/local/bin:/usr/bin:/bin";
  e["HOME"] = home;
  e["VORNA_SANDBOX"] = "bwrap";
  e["VORNA_EGRESS"] = "allowlist";
  e["VORNA_EGRESS_ALLOW"] = "localhost:" + std::to_string(outside.port);
  e["VORNA_GITEA_URL"] = gitea.url();
  e["VORNA_GITEA_TOKEN"] = "e2e-egress-t0ken";
  e["ANTHROPIC_BASE_URL"] = model.url();
  e["ANTHROPIC_API_KEY"] = "sk-ant-dummy-for-the-stand-in";
  e["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  BotProcess bot(e, root, nobody);
  ASSERT_TRUE(bot.waitForLog("a job's connections go only through the egress proxy's allow-list"))
      << bot.log();

  ASSERT_EQ(deliver(git.repoURL("acme/api"), 6, "@vorna please run the check"), 202);
  ASSERT_TRUE(waitUntil(
      [&] {
        return bot.log().find("[job acme/api#6] done in") != std::string::npos ||
               bot.log().find("[job acme/api#6] FAILED") != std::string::npos;
      },
      180s))
      << bot.log();
  EXPECT_NE(bot.log().find("[job acme/api#6] done in"), std::string::npos) << bot.log() << "\n"
                                                                           << bot.stdoutText();
  const auto results = model.toolResults();
  ASSERT_EQ(results.size(), 1u) << bot.log();
  EXPECT_NE(results[0].find("keys=0 agent=1\n"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("denied=403 again=403\n"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("direct=000 exit=7\n"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("named=403\n"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("pushed=yes\n"), std::string::npos) << results[0] << bot.log();
  EXPECT_NE(results[0].find("elsewhere=no"), std::string::npos) << results[0];
  EXPECT_NE(git.branchHead("acme/api", "from-the-agent"), "");
  EXPECT_EQ(git.branchHead("acme/api", "elsewhere"), "");

  const std::string outDest = "127.0.0.1:" + std::to_string(outside.port);
  const std::string namedDest = "localhost:" + std::to_string(outside.port);
  const std::string sshDest = "localhost:" + std::to_string(git.port());
  const std::string log = bot.log();
  EXPECT_NE(log.find("] DENY GET " + outDest + " (not allowed)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] DENY GET " + namedDest + " (private address 127.0.0.1)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] DENY CONNECT " + sshDest + " (not allowed)\n"), std::string::npos) << log;
  // In the order of their names, as the summary and the comment give them.
  const std::map<std::string, int> denied = {{outDest, 2}, {namedDest, 1}, {sshDest, 1}};
  std::string summary, blocked;
  for (const auto& [dest, n] : denied) {
    summary += (summary.empty() ? "" : ", ") + dest + " \u00d7" + std::to_string(n);
    blocked += (blocked.empty() ? "" : ", ") + dest + " (" + std::to_string(n) + "\u00d7)";
  }
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\\[egress job [^\\]]+\\] \\d+ connections allowed, 4 denied \\(" + summary + "\\)\n")))
      << log;
  // The tracking comment's end state lists them.
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& r : gitea.requests())
          if (r.Body.find("blocked: ") != std::string::npos) return true;
        return false;
      },
      30s))
      << bot.log();
  std::string comment;
  for (const auto& r : gitea.requests())
    if (r.Body.find("blocked: ") != std::string::npos) comment = r.Body;
  EXPECT_NE(comment.find("\U0001f6ab blocked: " + blocked), std::string::npos) << comment;
}

// The real agent CLI (installed by scripts/test with npm under the build
// tree) in the sandbox, talking to a stand-in model on loopback, the service
// running as an unprivileged user as under the package's unit: the CLI runs
// the model's command in the clone, ends with exit status 0, and leaves
// nothing in the home. It refuses to skip its permission checks as root,
// which is why the service runs as nobody here.
TEST_F(SandboxE2E, TheRealAgentCLIRunsACommandInTheCloneAndLeavesTheHomeAsItWas) {
  const std::string cli = std::string(VORNA_E2E_AGENT_CLI) + "/node_modules/.bin";
  if (::access((cli + "/claude").c_str(), X_OK) != 0)
    GTEST_SKIP() << "the agent CLI is not installed under " << VORNA_E2E_AGENT_CLI
                 << " (scripts/test installs it)";
  const std::string proof = "ran-in-the-clone-" + std::to_string(::getpid());
  FakeModel model("pwd && git rev-parse HEAD && echo " + proof + " > proof.txt && cat proof.txt");
  auto e = serviceEnv("ok", secret, port, root);
  e.erase("VORNA_REPO_CACHE");
  // What the service's user needs, its own or readable by it.
  RunAs nobody;
  runAsNobody(e, nobody);
  if (HasFatalFailure()) return;
  fs::remove(home + "/.gitconfig");
  fs::remove(home + "/.claude.json");
  e["PATH"] = cli + ":/usr/local/bin:/usr/bin:/bin";
  e["HOME"] = home;
  e["VORNA_SANDBOX"] = "bwrap";
  e["ANTHROPIC_BASE_URL"] = model.url();
  e["ANTHROPIC_API_KEY"] = "sk-ant-dummy-for-the-stand-in";
  e["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  BotProcess bot(e, root, nobody);
  ASSERT_TRUE(bot.waitForLog("every job's commands run in a sandbox (VORNA_SANDBOX=bwrap)")) << bot.log();

  ASSERT_EQ(deliver(git.repoURL("acme/api"), 5, "@vorna please run the check"), 202);
  ASSERT_TRUE(waitUntil(
      [&] {
        return bot.log().find("[job acme/api#5] done in") != std::string::npos ||
               bot.log().find("[job acme/api#5] FAILED") != std::string::npos;
      },
      180s))
      << bot.log();
  EXPECT_NE(bot.log().find("[job acme/api#5] done in"), std::string::npos) << bot.log() << "\n"
                                                                           << bot.stdoutText();

  // The model was asked with the prompt, and got back what the command printed in the clone.
  const auto asked = model.requests();
  ASSERT_FALSE(asked.empty());
  bool prompted = false;
  for (const auto& r : asked) prompted = prompted || r.body.find("please run the check") != std::string::npos;
  EXPECT_TRUE(prompted);
  const auto results = model.toolResults();
  ASSERT_EQ(results.size(), 1u) << bot.log();
  EXPECT_TRUE(std::regex_search(results[0], std::regex(root + "/vorna-\\d+/repo\n"))) << results[0];
  EXPECT_NE(results[0].find(git.branchHead("acme/api", "main")), std::string::npos) << results[0];
  EXPECT_NE(results[0].find(proof), std::string::npos) << results[0];
  // Nothing in the home: what the CLI wrote there was the job's own.
  EXPECT_TRUE(fs::is_empty(home)) << fs::directory_iterator(home)->path();
  EXPECT_TRUE(fs::is_empty(root)) << "the workspace of a job that succeeded stays";
}

// A task bomb in one job's sandbox takes no more than VORNA_JOB_TASKS
// tasks, and meanwhile the service answers /healthz and a signed summons.
// As nobody: the kernel does not hold root to RLIMIT_NPROC. The bomb itself
// is bounded (300 processes), so that without the bound it stays harmless.
TEST_F(SandboxE2E, ATaskBombIsHeldToTheJobsTasksAndTheServiceAnswers) {
  auto e = env("bwrap");
  e["VORNA_JOB_TASKS"] = "64";
  const int adminPort = freePort();
  e["VORNA_ADMIN_LISTEN"] = "127.0.0.1:" + std::to_string(adminPort);
  std::optional<RunAs> as;
  if (::geteuid() == 0) {
    RunAs nobody;
    runAsNobody(e, nobody);
    if (HasFatalFailure()) return;
    as = nobody;
  }
  BotProcess bot(e, "", as);
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
  ASSERT_EQ(deliver(git.repoURL("acme/api"), 1, "@vorna BOMB n=300"), 202);
  const std::string bomb = waitReport(bot, "bomb started=");
  ASSERT_FALSE(bomb.empty()) << bot.log() << bot.stdoutText();
  // bubblewrap's init, the agent's shell and perl are of the job's 64 too.
  EXPECT_LT(std::stoi(field(bomb, "started")), 64) << bomb;
  EXPECT_GT(std::stoi(field(bomb, "started")), 30) << bomb;

  // While the bomb holds its tasks.
  const auto health =
      httpExchange(adminPort, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(deliver(git.repoURL("acme/evil"), 2, "@vorna hello"), 202);
  ASSERT_TRUE(bot.waitForLog("[job acme/api#2] done in", 60s)) << bot.log();

  const std::string started = waitReport(bot, "started", git.repoURL("acme/api"));
  writeFile(fs::path(field(started, "cwd")).parent_path().string() + "/release", "");
  ASSERT_FALSE(waitReport(bot, "bomb released").empty()) << bot.stdoutText();
  ASSERT_TRUE(bot.waitForLog("[job acme/api#1] done in", 60s)) << bot.log();
}

// The job's /tmp holds VORNA_JOB_TMP_SIZE and no more, and the job's
// processes are the kernel's first choice when memory runs out.
TEST_F(SandboxE2E, TheJobsTmpIsBoundedAndItsProcessesGoFirstUnderMemoryPressure) {
  auto e = env("bwrap");
  e["VORNA_JOB_TMP_SIZE"] = "4M";
  BotProcess bot(e);
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
  ASSERT_EQ(deliver(git.repoURL("acme/api"), 1, "@vorna TMPFILL mib=64"), 202);
  const std::string filled = waitReport(bot, "tmpfill");
  ASSERT_FALSE(filled.empty()) << bot.log() << bot.stdoutText();
  EXPECT_EQ(field(filled, "bytes"), std::to_string(4 << 20)) << filled;
  EXPECT_EQ(field(filled, "oom_score_adj"), "1000") << filled;
  ASSERT_TRUE(bot.waitForLog("[job acme/api#1] done in", 60s)) << bot.log();
  EXPECT_TRUE(processAlive(bot.pid()));
  // The service itself keeps its own.
  EXPECT_EQ(readFile("/proc/" + std::to_string(bot.pid()) + "/oom_score_adj"), "0\n");
}

// A tree deeper than the service's open-file limit goes with its workspace
// after a job that succeeded ("too many open files" before, and kept).
TEST_F(SandboxE2E, ATreeDeeperThanTheOpenFileLimitIsRemoved) {
  auto e = env("bwrap");
  e["VORNA_KEEP_FAILED"] = "0";
  BotProcess bot(e, "", std::nullopt, 1024);
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
  ASSERT_EQ(deliver(git.repoURL("acme/api"), 1, "@vorna DEEP depth=3000"), 202);
  ASSERT_FALSE(waitReport(bot, "deep made").empty()) << bot.log() << bot.stdoutText();
  ASSERT_TRUE(bot.waitForLog("[job acme/api#1] done in", 60s)) << bot.log();
  ASSERT_TRUE(waitUntil([&] { return fs::is_empty(root); }, 30s)) << bot.log();
  EXPECT_EQ(bot.log().find("could not remove"), std::string::npos) << bot.log();
}

// A job whose workspace grows past VORNA_JOB_DISK ends, its workspace goes,
// and the next summons runs.
TEST_F(SandboxE2E, AWorkspacePastVornaJobDiskEndsItsJob) {
  auto e = env("bwrap");
  e["VORNA_JOB_DISK"] = "8M";
  e["VORNA_WORKERS"] = "1";
  BotProcess bot(e);
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
  ASSERT_EQ(deliver(git.repoURL("acme/api"), 1, "@vorna GROW mib=200"), 202);
  ASSERT_TRUE(bot.waitForLog("[job acme/api#1] FAILED after ", 60s)) << bot.log();
  EXPECT_NE(bot.log().find(": the workspace grew past VORNA_JOB_DISK ("), std::string::npos) << bot.log();
  const std::vector<std::string> said = reports(bot);
  EXPECT_EQ(std::find(said.begin(), said.end(), "fill wrote 200"), said.end()) << bot.stdoutText();
  EXPECT_TRUE(fs::is_empty(root)) << "the workspace that outgrew its bound is kept";
  ASSERT_EQ(deliver(git.repoURL("acme/api"), 2, "@vorna hello"), 202);
  ASSERT_TRUE(bot.waitForLog("[job acme/api#2] done in", 60s)) << bot.log();
}

// On a small file system of its own (a tmpfs the test mounts, so root only):
// below VORNA_DISK_RESERVE no job starts, summonses are still accepted, and
// the job that fills the disk ends and its workspace goes.
TEST_F(SandboxE2E, BelowTheDiskReserveJobsWaitAndTheFillerEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the workspaces needs root";
  const std::string small = ws.path + "/small";
  fs::create_directories(small);
  ASSERT_EQ(runProcess({"mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", small}).status, 0);
  struct Unmount {
    std::string dir;
    ~Unmount() { runProcess({"umount", "-l", dir}); }
  } unmount{small};
  auto e = env("bwrap");
  e["VORNA_WORKSPACE"] = small + "/workspaces";
  e["VORNA_DISK_RESERVE"] = "24M";
  e["VORNA_WORKERS"] = "1";
  BotProcess bot(e);
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();

  // Short of room before any job: a summons is accepted, and waits.
  writeFile(small + "/filler", std::string(48u << 20, 'x'));
  ASSERT_TRUE(bot.waitForLog("is below its reserve (VORNA_DISK_RESERVE)", 30s)) << bot.log();
  ASSERT_EQ(deliver(git.repoURL("acme/api"), 1, "@vorna hello"), 202);
  ASSERT_TRUE(bot.waitForLog("[job acme/api#1] waits: the disk is short of its reserve", 30s)) << bot.log();
  fs::remove(small + "/filler");
  ASSERT_TRUE(bot.waitForLog("[job acme/api#1] done in", 60s)) << bot.log();

  // A job that fills it ends, and its workspace goes.
  ASSERT_EQ(deliver(git.repoURL("acme/api"), 2, "@vorna GROW mib=200"), 202);
  ASSERT_TRUE(bot.waitForLog("[job acme/api#2] FAILED after ", 60s)) << bot.log();
  EXPECT_NE(bot.log().find(": the workspace filled the disk ("), std::string::npos) << bot.log();
  EXPECT_TRUE(fs::is_empty(small + "/workspaces"));
  ASSERT_TRUE(bot.waitForLog("the free space is back above its reserve", 30s)) << bot.log();
  ASSERT_EQ(deliver(git.repoURL("acme/api"), 3, "@vorna hello"), 202);
  ASSERT_TRUE(bot.waitForLog("[job acme/api#3] done in", 60s)) << bot.log();
}

// The largest the service's resident memory has been, in KiB.
long peakResidentKiB(int pid) {
  for (const std::string& l : lines(readFile("/proc/" + std::to_string(pid) + "/status")))
    if (l.rfind("VmHWM:", 0) == 0) return std::stol(l.substr(6));
  return -1;
}

// 400 records with distinct ids of 1 MB each: the service's memory stays
// where it was (it grew by the ids, 400 MB, when it kept every one).
TEST_F(SandboxE2E, DistinctMessageIdsDoNotGrowTheService) {
  auto e = env("bwrap");
  e["VORNA_AGENT_REPORT"] = "true";
  BotProcess bot(e);
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
  const long before = peakResidentKiB(bot.pid());
  ASSERT_GT(before, 0);
  ASSERT_EQ(deliver(git.repoURL("acme/api"), 1, "@vorna IDFLOOD n=400"), 202);
  ASSERT_TRUE(bot.waitForLog("[job acme/api#1] done in", 120s)) << bot.log();
  EXPECT_NE(bot.log().find("[agent] 400 turns, "), std::string::npos) << bot.log().substr(0, 4000);
  const long after = peakResidentKiB(bot.pid());
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory in its quarantine (256 MiB by
  // default): there the peak says nothing of what the service keeps.
  GTEST_SKIP() << "the resident size under AddressSanitizer: " << before << " KiB -> " << after << " KiB";
#endif
  EXPECT_LT(after - before, 64 * 1024) << before << " KiB -> " << after << " KiB";
}

}  // namespace
}  // namespace e2e
