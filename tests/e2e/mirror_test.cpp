// The repository mirrors against real git and a real sshd: the mirror is made
// and then only fetched, the clone from it is the clone a plain `git clone`
// over SSH gives, pushes from it reach the origin, it survives a repack of the
// mirror, a damaged mirror falls back to the plain clone, and no two URLs
// share a mirror.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>

#include "child_process.h"
#include "git_server.h"
#include "jobs/mirrors.h"
#include "run/process.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct LogLines {
  std::mutex mu;
  std::string text;
  LogLines() {
    setLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu);
      text += line;
    });
  }
  ~LogLines() { setLogSink({}); }
  std::string all() {
    flushLog();
    std::lock_guard<std::mutex> g(mu);
    return text;
  }
  size_t count(const std::string& needle) {
    std::string t = all();
    size_t n = 0;
    for (size_t p = 0; (p = t.find(needle, p)) != std::string::npos; p += needle.size()) n++;
    return n;
  }
};

// Sets variables for the life of the object; runShell passes this process's
// environment on to git.
struct ScopedEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
};

class MirrorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(git.ok()) << git.error();
    ASSERT_TRUE(git.createRepo("acme/widgets")) << git.error();
    url = git.repoURL("acme/widgets");
    fs::create_directories(cacheDir);
    fs::create_directories(wsDir);
  }

  // git with a fixed identity, in cwd; the test fails when it does.
  std::string gitOut(const std::string& cwd, std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-c", "user.name=Tester", "-c", "user.email=t@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = e2e::runProcess(argv, {}, cwd, 60s);
    EXPECT_TRUE(r.ok()) << r.describe();
    return r.output;
  }

  // A new commit on the origin's branch, pushed from a scratch clone; its id.
  std::string pushCommit(const std::string& repo, const std::string& branch, const std::string& file) {
    const std::string work = tmp.path + "/scratch-" + std::to_string(scratch++);
    gitOut("", {"clone", "-q", "--branch", branch, git.repoPath(repo), work});
    writeFile(work + "/" + file, file + "\n");
    gitOut(work, {"add", file});
    gitOut(work, {"commit", "-q", "-m", "Add " + file});
    gitOut(work, {"push", "-q", "origin", branch});
    return git.branchHead(repo, branch);
  }

  std::string target(const std::string& name = "repo") { return wsDir + "/" + name; }

  // What a clone looks like to the agent.
  std::string view(const std::string& clone) {
    return gitOut(clone, {"branch", "-a"}) + gitOut(clone, {"remote", "-v"}) +
           gitOut(clone, {"for-each-ref", "--format=%(refname) %(objectname) %(symref)"}) +
           gitOut(clone, {"config", "--get-regexp", "^(remote|branch)\\."}) +
           gitOut(clone, {"rev-parse", "--abbrev-ref", "HEAD"}) +
           gitOut(clone, {"status", "--porcelain=v1", "-b"});
  }

  e2e::GitServer git;
  TempDir tmp;
  const std::string cacheDir = tmp.path + "/mirrors";
  const std::string wsDir = tmp.path + "/ws";
  ScopedEnv env{{{"GIT_SSH_COMMAND", git.sshCommand()},
                 {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"GIT_TERMINAL_PROMPT", "0"}}};
  LogLines log;
  std::string url;
  int scratch = 0;
};

}  // namespace

TEST_F(MirrorE2E, FirstJobCreatesTheMirrorAndGetsThePlainClonesView) {
  MirrorCache cache(cacheDir, runShellCommand);
  ASSERT_TRUE(cache.prepareClone(url, target(), "main").ok()) << log.all();
  const std::string mirror = cache.mirrorPath(url);
  EXPECT_EQ(gitOut("", {"--git-dir=" + mirror, "rev-parse", "--is-bare-repository"}), "true\n");
  EXPECT_EQ(gitOut("", {"--git-dir=" + mirror, "config", "remote.origin.mirror"}), "true\n");
  EXPECT_EQ(gitOut(target(), {"remote", "get-url", "origin"}), url + "\n");

  ASSERT_TRUE(runShell(wsDir, "git", {"clone", url, target("plain")}).ok());
  EXPECT_EQ(view(target()), view(target("plain")));
  EXPECT_EQ(readFile(target() + "/README"), readFile(target("plain") + "/README"));

  // Every command went through the runner: the mirror clone over SSH, the
  // local clone from the mirror, the origin pointed back at the URL.
  const std::string all = log.all();
  EXPECT_NE(all.find("$ (cwd=" + cacheDir +
                     ") git -c core.hooksPath=/dev/null clone --mirror --config gc.auto=0 -- " + url + " " +
                     fs::path(mirror).filename().string() + ".new-"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("$ (cwd=" + wsDir + ") git -c core.hooksPath=/dev/null clone --no-hardlinks -- " +
                     mirror + " " + target() + "\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("$ (cwd=" + target() + ") git remote set-url origin " + url + "\n"), std::string::npos)
      << all;
  EXPECT_EQ(all.find("warn"), std::string::npos) << all;

  // The objects are copies: a file linked to the mirror's could be made
  // writable by the job and changed under every later clone.
  size_t linked = 0, files = 0;
  for (const auto& e : fs::recursive_directory_iterator(target() + "/.git/objects")) {
    if (!e.is_regular_file() || e.path().parent_path().filename() == "info") continue;
    files++;
    if (e.hard_link_count() > 1) linked++;
  }
  EXPECT_GT(files, 0u);
  EXPECT_EQ(linked, 0u);
}

TEST_F(MirrorE2E, SecondJobFetchesWhatChanged) {
  MirrorCache cache(cacheDir, runShellCommand);
  ASSERT_TRUE(cache.prepareClone(url, target("first"), "main").ok()) << log.all();
  const std::string commit = pushCommit("acme/widgets", "main", "new.txt");
  ASSERT_TRUE(git.deleteBranch("acme/widgets", "feature-x")) << git.error();

  ASSERT_TRUE(cache.prepareClone(url, target("second"), "main").ok()) << log.all();
  EXPECT_EQ(log.count("git -c core.hooksPath=/dev/null clone --mirror"), 1u);
  EXPECT_EQ(log.count("$ (cwd=" + cacheDir + ") git -c core.hooksPath=/dev/null --git-dir=" +
                      mirrorName(url) + " fetch --prune -- " + url + " +refs/*:refs/*\n"),
            1u)
      << log.all();
  EXPECT_EQ(gitOut(target("second"), {"rev-parse", "HEAD", "origin/main"}), commit + "\n" + commit + "\n");
  EXPECT_EQ(readFile(target("second") + "/new.txt"), "new.txt\n");
  // The deleted branch is gone from the mirror and so from the clone, as from a plain clone.
  ASSERT_TRUE(runShell(wsDir, "git", {"clone", url, target("plain")}).ok());
  EXPECT_EQ(view(target("second")), view(target("plain")));
  EXPECT_EQ(gitOut(target("second"), {"branch", "-a"}).find("feature-x"), std::string::npos);
}

TEST_F(MirrorE2E, PushFromTheCloneReachesTheOrigin) {
  MirrorCache cache(cacheDir, runShellCommand);
  ASSERT_TRUE(cache.prepareClone(url, target(), "main").ok()) << log.all();
  gitOut(target(), {"checkout", "-q", "-b", "vorna/fix"});
  writeFile(target() + "/fix.txt", "fixed\n");
  gitOut(target(), {"add", "fix.txt"});
  gitOut(target(), {"commit", "-q", "-m", "Fix"});
  const std::string sha = gitOut(target(), {"rev-parse", "HEAD"});
  ASSERT_TRUE(runShell(target(), "git", {"push", "origin", "vorna/fix"}).ok()) << log.all();
  EXPECT_EQ(git.branchHead("acme/widgets", "vorna/fix") + "\n", sha);
  EXPECT_NE(git.log().find("Accepted publickey"), std::string::npos);
}

TEST_F(MirrorE2E, CloneStaysWholeWhenTheMirrorIsRepacked) {
  MirrorCache cache(cacheDir, runShellCommand);
  ASSERT_TRUE(cache.prepareClone(url, target("old"), "main").ok()) << log.all();
  std::vector<std::string> oldFiles;
  for (const auto& e : fs::recursive_directory_iterator(target("old") + "/.git/objects"))
    if (e.is_regular_file()) oldFiles.push_back(fs::relative(e.path(), target("old") + "/.git/objects"));
  for (int i = 0; i < 3; i++) pushCommit("acme/widgets", "main", "more" + std::to_string(i) + ".txt");
  ASSERT_TRUE(cache.prepareClone(url, target("new"), "main").ok()) << log.all();

  // Everything into one new pack; the files the old clone linked are deleted.
  const std::string mirror = cache.mirrorPath(url);
  gitOut("", {"--git-dir=" + mirror, "gc", "-q", "--prune=now"});
  gitOut("", {"--git-dir=" + mirror, "repack", "-q", "-a", "-d", "-f"});
  size_t gone = 0;
  for (const auto& f : oldFiles)
    if (f.rfind("info", 0) != 0 && !fs::exists(mirror + "/objects/" + f)) gone++;
  EXPECT_GT(gone, 0u);

  for (const std::string& clone : {target("old"), target("new")}) {
    gitOut(clone, {"fsck", "--full", "--strict", "--no-dangling"});
    EXPECT_EQ(gitOut(clone, {"status", "--porcelain"}), "");
  }
  ASSERT_TRUE(cache.prepareClone(url, target("after"), "main").ok()) << log.all();
  gitOut(target("after"), {"fsck", "--full", "--strict", "--no-dangling"});
}

TEST_F(MirrorE2E, DefaultBranchFollowsTheOrigin) {
  MirrorCache cache(cacheDir, runShellCommand);
  ASSERT_TRUE(cache.prepareClone(url, target("before"), "main").ok()) << log.all();
  // The default branch changes on the server; a fetch alone would keep the mirror's HEAD.
  gitOut("", {"--git-dir=" + git.repoPath("acme/widgets"), "symbolic-ref", "HEAD", "refs/heads/feature-x"});
  ASSERT_TRUE(cache.prepareClone(url, target(), "feature-x").ok()) << log.all();
  ASSERT_TRUE(runShell(wsDir, "git", {"clone", url, target("plain")}).ok());
  EXPECT_EQ(gitOut(target(), {"rev-parse", "--abbrev-ref", "HEAD"}), "feature-x\n");
  EXPECT_EQ(view(target()), view(target("plain")));
}

TEST_F(MirrorE2E, DamagedMirrorFallsBackToThePlainClone) {
  struct Damage {
    std::string name;
    std::function<void(const std::string& mirror)> apply;
  };
  std::mt19937 rng(7);
  const Damage damages[] = {
      {"HEAD removed", [](const std::string& m) { fs::remove(m + "/HEAD"); }},
      // The packs' contents, their headers and indexes kept: git still
      // trusts them and only finds out when it reads an object. (Damage git
      // can see at once, such as a missing or unreadable index, it repairs
      // by fetching what is missing.)
      {"packs overwritten",
       [&](const std::string& m) {
         size_t packs = 0;
         for (const auto& e : fs::directory_iterator(m + "/objects/pack")) {
           if (e.path().extension() != ".pack") continue;
           packs++;
           ::chmod(e.path().c_str(), 0644);
           std::string pack = readFile(e.path().string());
           for (size_t i = 12; i + 20 < pack.size(); i++) pack[i] = static_cast<char>(rng());
           writeFile(e.path().string(), pack);
         }
         ASSERT_GT(packs, 0u);
       }},
      {"broken ref", [](const std::string& m) { writeFile(m + "/refs/heads/broken", "not an object id\n"); }},
  };
  const std::string main = git.branchHead("acme/widgets", "main");
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    fs::remove_all(cacheDir);
    fs::remove_all(wsDir);
    fs::create_directories(cacheDir);
    fs::create_directories(wsDir);
    MirrorCache cache(cacheDir, runShellCommand);
    ASSERT_TRUE(cache.prepareClone(url, target("first"), "main").ok()) << log.all();
    const std::string mirror = cache.mirrorPath(url);
    d.apply(mirror);

    const size_t warned =
        log.count("[mirror] warn: cloning over SSH instead (mirror moved aside to " + mirror + ".aside-");
    const size_t plain = log.count("$ (cwd=" + wsDir + ") git clone " + url + " " + target() + "\n");
    ASSERT_TRUE(cloneRepository(&cache, runShellCommand, logLine, wsDir, url, target(), "main").ok())
        << log.all();
    EXPECT_EQ(
        log.count("[mirror] warn: cloning over SSH instead (mirror moved aside to " + mirror + ".aside-"),
        warned + 1)
        << log.all();
    EXPECT_EQ(log.count("$ (cwd=" + wsDir + ") git clone " + url + " " + target() + "\n"), plain + 1)
        << log.all();
    EXPECT_EQ(gitOut(target(), {"rev-parse", "HEAD"}), main + "\n");
    EXPECT_EQ(gitOut(target(), {"remote", "get-url", "origin"}), url + "\n");
    EXPECT_FALSE(fs::exists(mirror));

    // The next job makes a new mirror; pruning removes the one moved aside.
    ASSERT_TRUE(cache.prepareClone(url, target("next"), "main").ok()) << log.all();
    EXPECT_EQ(gitOut(target("next"), {"rev-parse", "HEAD"}), main + "\n");
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(cacheDir))
      if (e.path().filename().string().find(".git.aside-") != std::string::npos) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    cache.prune();
    EXPECT_FALSE(fs::exists(aside[0]));
    EXPECT_EQ(log.count("[mirror] removed " + aside[0] + ": moved aside after a failure\n"), 1u) << log.all();
    EXPECT_TRUE(fs::exists(mirror));
  }
}

TEST_F(MirrorE2E, TwoURLsNeverShareAMirror) {
  // Names the slug folds into one: case, "_" against "-".
  const std::vector<std::string> repos = {"acme/wid_gets", "acme/wid-gets", "Acme/Wid-Gets", "acme/widgets"};
  for (const auto& r : repos) {
    if (r != "acme/widgets") {
      ASSERT_TRUE(git.createRepo(r)) << git.error();
    }
  }
  MirrorCache cache(cacheDir, runShellCommand);
  std::set<std::string> mirrors;
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < repos.size(); i++) {
      const std::string clone = target("r" + std::to_string(round) + "-" + std::to_string(i));
      ASSERT_TRUE(cache.prepareClone(git.repoURL(repos[i]), clone, "main").ok()) << log.all();
      EXPECT_EQ(readFile(clone + "/README").substr(0, repos[i].size() + 3), "# " + repos[i] + "\n");
      EXPECT_EQ(gitOut(clone, {"remote", "get-url", "origin"}), git.repoURL(repos[i]) + "\n");
      mirrors.insert(cache.mirrorPath(git.repoURL(repos[i])));
    }
  }
  EXPECT_EQ(mirrors.size(), repos.size());
  for (const auto& m : mirrors) {
    EXPECT_EQ(fs::path(m).parent_path(), fs::path(cacheDir));
    EXPECT_TRUE(fs::is_directory(m));
  }
  EXPECT_EQ(log.count("git -c core.hooksPath=/dev/null clone --mirror"), repos.size());
}

TEST_F(MirrorE2E, PruningRemovesMirrorsUnusedFor30Days) {
  MirrorCache cache(cacheDir, runShellCommand);
  ASSERT_TRUE(cache.prepareClone(url, target(), "main").ok()) << log.all();
  const std::string mirror = cache.mirrorPath(url);
  cache.prune(std::chrono::system_clock::now() + 29 * 24h);
  EXPECT_TRUE(fs::exists(mirror));
  cache.prune(std::chrono::system_clock::now() + 30 * 24h + 1min);
  EXPECT_FALSE(fs::exists(mirror));
  EXPECT_EQ(log.count("[mirror] removed " + mirror + ": not used for 30 days\n"), 1u) << log.all();
  EXPECT_TRUE(fs::is_empty(cacheDir));
  // The clone made from it is whole without it.
  gitOut(target(), {"fsck", "--full", "--no-dangling"});
  ASSERT_TRUE(cache.prepareClone(url, target("again"), "main").ok()) << log.all();
  EXPECT_EQ(log.count("git -c core.hooksPath=/dev/null clone --mirror"), 2u);
}

// A job's warm start: the clone borrows the mirror's objects (alternates),
// gives the same view as a plain clone, leaves the mirror alone when it is
// repacked in its own clone, and once dissociated stays whole without the
// mirror.
TEST_F(MirrorE2E, ALeasedCloneBorrowsTheObjectsAndDissociatesWhole) {
  MirrorCache cache(cacheDir, runShellCommand);
  ASSERT_TRUE(cache.prepareClone(url, target("first"), "main").ok()) << log.all();
  MirrorLease lease;
  ASSERT_TRUE(cache.prepareClone(url, target(), "main", &lease).ok()) << log.all();
  ASSERT_TRUE(lease.held());
  const std::string mirror = cache.mirrorPath(url);
  EXPECT_EQ(readFile(target() + "/.git/objects/info/alternates"), mirror + "/objects\n");
  EXPECT_NE(
      log.all().find(") git -c core.hooksPath=/dev/null clone --shared -- " + mirror + " " + target() + "\n"),
      std::string::npos)
      << log.all();
  ASSERT_TRUE(runShell(wsDir, "git", {"clone", url, target("plain")}).ok());
  EXPECT_EQ(view(target()), view(target("plain")));
  EXPECT_EQ(gitOut("", {"--git-dir=" + mirror, "config", "gc.auto"}), "0\n");

  // Work in the clone, repacked there: the mirror's objects are not its to change.
  writeFile(target() + "/new.txt", "new\n");
  gitOut(target(), {"add", "new.txt"});
  gitOut(target(), {"commit", "-q", "-m", "Add new.txt"});
  const std::string packs = gitOut("", {"--git-dir=" + mirror, "count-objects", "-v"});
  gitOut(target(), {"gc", "-q", "--prune=now"});
  EXPECT_EQ(gitOut("", {"--git-dir=" + mirror, "count-objects", "-v"}), packs);

  ASSERT_TRUE(dissociate(runShellCommand, target()).ok()) << log.all();
  EXPECT_FALSE(fs::exists(target() + "/.git/objects/info/alternates"));
  lease.release();
  fs::remove_all(mirror);
  gitOut(target(), {"fsck", "--full", "--strict", "--no-dangling"});
  EXPECT_EQ(readFile(target() + "/new.txt"), "new\n");
  EXPECT_EQ(gitOut(target(), {"status", "--porcelain"}), "");
}
