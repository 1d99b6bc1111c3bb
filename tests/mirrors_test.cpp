// The repository mirrors with a stand-in for git: mirror names, the setting,
// the order of the commands, what a failure leaves, the lock, and pruning.
// tests/e2e/mirror_test.cpp runs the same against real git over a real sshd.
#include "jobs/mirrors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <set>

#include "settings/config.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects this process's log lines for the life of the object.
struct MirrorLog {
  // Guards lines, which the sink appends to while a test may be reading.
  std::mutex mu;
  std::vector<std::string> lines;
  MirrorLog() {
    // The sink keeps a pointer to this object, so the object has to stay alive for as long as the
    // sink is installed.
    setLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(line);
    });
  }
  // Takes the sink away before the members it writes to are destroyed.
  ~MirrorLog() { setLogSink({}); }
  // Returns copies of the lines that contain the needle, in the order they arrived, so back() is
  // the newest match.
  std::vector<std::string> matching(const std::string& needle) {
    // Flushed before the mutex is taken, because the sink needs the same mutex to store a line.
    flushLog();
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
};

// Stands in for git: records each command and does just enough on disk for
// the cache to see its effect (a mirror directory, a clone directory).
struct FakeGit {
  // One command as the cache issued it. The hooks option is taken out of args and kept as a flag,
  // so tests can use the same argument positions whether or not it was given.
  struct Call {
    std::string dir;
    std::vector<std::string> args;  // without a leading "-c core.hooksPath=/dev/null"
    bool hooksOff = false;          // that came first
    CommandScope scope;
  };
  std::mutex mu;
  std::vector<Call> calls;
  // Compared with whole arguments, not parts of them: "--mirror" picks out the mirror clone and
  // leaves the clone from the mirror alone. Empty means that nothing fails.
  std::string failOn;  // a command whose argument list holds this word fails
  // Called for each command after it is recorded and before its result is decided, so a test can
  // look at locks or hold the command up while git would be running.
  std::function<void(const Call&)> during;

  // The returned function points back to this object, which must therefore outlive any cache that
  // uses it.
  CommandRunner runner() {
    return [this](const std::string& dir, const std::string& name, const std::vector<std::string>& args,
                  Duration, const CommandScope& scope) -> Status {
      EXPECT_EQ(name, "git");
      Call call{dir, args, false, scope};
      // Just this one leading pair is removed. Other -c options stay in args, as the gc command in
      // the pruning test shows.
      if (args.size() >= 2 && args[0] == "-c" && args[1] == "core.hooksPath=/dev/null") {
        call.args.erase(call.args.begin(), call.args.begin() + 2);
        call.hooksOff = true;
      }
      {
        // Released before the hook below runs. A hook that blocks would otherwise stop other
        // threads from recording their commands.
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(call);
      }
      if (during) during(call);
      // A failing command returns here, before anything is created, so it leaves no directory
      // behind. The message names the word that matched, which is what the tests look for in the
      // returned errors.
      for (const auto& a : call.args)
        if (!failOn.empty() && a == failOn) return makeError("git " + a + ": exit status 128\nfatal: broken");
      if (call.args.size() >= 2 && call.args[0] == "clone") {
        fs::path dest = call.args.back();
        // The mirror clone passes a bare name as its destination, which git would resolve against
        // the working directory.
        if (dest.is_relative()) dest = fs::path(dir) / dest;
        fs::create_directories(dest);
        // A new mirror's HEAD points to main. The default branch tests depend on this: "main"
        // needs no change and "trunk" does.
        if (call.args[1] == "--mirror") writeFile((dest / "HEAD").string(), "ref: refs/heads/main\n");
      }
      return okStatus();
    };
  }
  // Copies the arguments under the mutex, so the result stays valid while further commands are
  // recorded.
  std::vector<std::vector<std::string>> argLists() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls) out.push_back(c.args);
    return out;
  }
};

std::vector<std::string> entries(const std::string& dir) {
  // A directory is read in no particular order; the set sorts the names so that tests can compare
  // whole lists.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return {names.begin(), names.end()};
}

void setModified(const std::string& path, std::chrono::system_clock::time_point t) {
  // The time is split into whole seconds and the rest: 1500000000 ns becomes 1 s and 500000000 ns.
  // Access and modification time are both set to it.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

const std::string kURL = "ssh://git@git.example.com:2222/acme/widgets.git";
// Git takes extra settings from numbered key and value variables, as many as the count says. Here
// that is one, gc.auto=0, next to an empty global configuration.
const std::vector<std::string> kOwnEnv = {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_COUNT=1",
                                          "GIT_CONFIG_KEY_0=gc.auto", "GIT_CONFIG_VALUE_0=0"};
// A readable part made from host, port and path, then 32 hex digits that tell apart URLs whose
// readable parts are equal.
const std::string kName = "git-example-com-2222-acme-widgets-82d6b1bab8ea2bf1c173018f8464e03e.git";

}  // namespace

TEST(MirrorName, ReadableAndStable) {
  // Pinned: a changed name would orphan every mirror already on disk.
  EXPECT_EQ(mirrorName(kURL), kName);
  // The short SSH form has to work too. Capitals are lowered and the underscore becomes a dash in
  // the readable part.
  EXPECT_EQ(mirrorName("git@git.example.com:Acme/Wid_gets.git"),
            "git-example-com-acme-wid-gets-9b32c5dae7c5e8cef7819f97c7c8d51e.git");
}

TEST(MirrorName, NoTwoURLsShareOneAndNoneLeavesTheDirectory) {
  const std::string long64(64, 'x');
  const std::vector<std::string> urls = {
      kURL,
      "ssh://git@git.example.com:2222/Acme/Widgets.git",  // case only
      "ssh://git@git.example.com:2222/acme/WIDGETS.git",
      "ssh://git@git.example.com:2222/acme/wid_gets.git",  // characters the slug folds
      "ssh://git@git.example.com:2222/acme/wid-gets.git",
      "ssh://git@git.example.com:2222/acme/wid.gets.git",
      "ssh://git@git.example.com:2222/acme/widgets",  // suffix, slash, user, port
      "ssh://git@git.example.com:2222/acme/widgets.git/",
      "ssh://other@git.example.com:2222/acme/widgets.git",
      "ssh://git@git.example.com/acme/widgets.git",
      "git@git.example.com:acme/widgets.git",
      "ssh://git@git.example.com:2222/acme/widgets.git ",
      "ssh://h/" + long64 + "/a",  // long ones differing where the slug is cut
      "ssh://h/" + long64 + "/b",
      "ssh://g/" + long64 + "/a",
      "../../etc/passwd",  // nothing is refused, nothing escapes
      "/abs/path.git",
      ".git",
      "..",
      "",
      "-",
      "ssh://git@h/a\nb/c",
      "ssh://git@h/\xc3\xa4rger\xff/x.git",
      std::string("ssh://h/a\0b", 11),
      "ssh://h/a",
  };
  // The first character must be a letter or digit and no slash is allowed, so a name cannot climb
  // out of the cache directory, be hidden or look like an option.
  const std::regex shape("[a-z0-9][a-z0-9-]*-[0-9a-f]{32}\\.git");
  std::set<std::string> names;
  for (const auto& url : urls) {
    const std::string name = mirrorName(url);
    EXPECT_TRUE(std::regex_match(name, shape)) << quote(url) << " -> " << name;
    // At most 48 characters for the readable part, one dash, 32 hex digits and 4 for ".git", which
    // makes 85.
    EXPECT_LE(name.size(), 48u + 1 + 32 + 4) << name;
    EXPECT_EQ(mirrorName(url), name);
    names.insert(name);
  }
  // The set drops duplicates, so equal sizes mean that no two URLs were given the same name.
  EXPECT_EQ(names.size(), urls.size());
  EXPECT_EQ(MirrorCache("/cache", {}).mirrorPath(kURL), "/cache/" + kName);
}

TEST(RepoCacheSetting, Parses) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  // Blank input is accepted and gives an empty path. Surrounding blanks and trailing slashes go,
  // except that the root stays "/". A relative path is refused, and "~" counts as one because it
  // is not expanded.
  const Case cases[] = {
      {"", true, ""},
      {" \t", true, ""},
      {"/var/lib/vorna-bot/mirrors", true, "/var/lib/vorna-bot/mirrors"},
      {" /srv/mirrors/ ", true, "/srv/mirrors"},
      {"/", true, "/"},
      {"//", true, "/"},
      {"mirrors", false, ""},
      {"./mirrors", false, ""},
      {"~/mirrors", false, ""},
  };
  for (const auto& c : cases) {
    auto got = parseRepoCache(c.in);
    // Stops the test on a mismatch, so that value() and error() below are asked only of a result
    // that has them.
    ASSERT_EQ(got.ok(), c.ok) << quote(c.in);
    if (c.ok)
      EXPECT_EQ(got.value(), c.want) << quote(c.in);
    else
      EXPECT_EQ(got.error().message, "not an absolute path");
  }
}

class MirrorCacheTest : public ::testing::Test {
 protected:
  // Declared first because the two paths below are built from it, and members are initialized in
  // the order of declaration.
  TempDir tmp;
  std::string cacheDir = tmp.path + "/cache";
  std::string target = tmp.path + "/ws/repo";
  FakeGit git;
  // Declared last and so destroyed first, which removes the log sink while the other members still
  // exist.
  MirrorLog log;
  // Creates the parent of the target but not the target itself, because prepareClone() refuses one
  // that exists.
  void SetUp() override {
    fs::create_directories(cacheDir);
    fs::create_directories(tmp.path + "/ws");
  }
};

TEST_F(MirrorCacheTest, CreatesThenFetchesThenClonesFromTheMirror) {
  MirrorCache cache(cacheDir, git.runner());
  ASSERT_TRUE(cache.prepareClone(kURL, target).ok());
  // The second call needs the target gone. The assertion also shows that the first call had
  // created something there.
  ASSERT_TRUE(fs::remove_all(target));
  ASSERT_TRUE(cache.prepareClone(kURL, target).ok());

  const std::string mirror = cacheDir + "/" + kName;
  auto calls = git.argLists();
  // Three commands a run. The first run clones the mirror, clones from it and sets the origin; the
  // second fetches in place of the mirror clone.
  ASSERT_EQ(calls.size(), 6u);
  ASSERT_EQ(calls[0].size(), 7u);
  // The name ends in random digits, so it is read from the recorded command and its shape is
  // checked instead of its value.
  const std::string fresh = calls[0][6];
  EXPECT_TRUE(std::regex_match(
      fresh, std::regex(std::regex_replace(kName, std::regex("\\."), "\\.") + "\\.new-[0-9a-f]{8}")))
      << fresh;
  using V = std::vector<std::string>;
  // gc.auto=0: no fetch repacks a mirror under the clones that borrow its objects.
  EXPECT_EQ(calls[0], (V{"clone", "--mirror", "--config", "gc.auto=0", "--", kURL, fresh}));
  // Copied, not hardlinked: a linked object file is the mirror's own.
  EXPECT_EQ(calls[1], (V{"clone", "--no-hardlinks", "--", mirror, target}));
  // Cloning from the mirror makes the mirror's path the origin. Without this command the job's
  // later fetches and pushes would go to the mirror.
  EXPECT_EQ(calls[2], (V{"remote", "set-url", "origin", kURL}));
  // From the delivery's URL with the mirror's refspec: never where the mirror's config points.
  EXPECT_EQ(calls[3], (V{"--git-dir=" + kName, "fetch", "--prune", "--", kURL, "+refs/*:refs/*"}));
  EXPECT_EQ(calls[4], calls[1]);
  EXPECT_EQ(calls[5], calls[2]);
  EXPECT_EQ(git.calls[0].dir, cacheDir);
  EXPECT_EQ(git.calls[1].dir, tmp.path + "/ws");
  EXPECT_EQ(git.calls[2].dir, target);
  EXPECT_EQ(git.calls[3].dir, cacheDir);
  // Every command on the mirror without hooks and without ~/.gitconfig; the
  // mirror's own ones never in a job's sandbox, the clone from it shown the mirror.
  for (size_t i : {0, 1, 3, 4}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(git.calls[i].hooksOff);
    // The mirror's own commands also with gc.auto=0, for mirrors made before their config said so.
    EXPECT_EQ(git.calls[i].scope.env, (i == 0 || i == 3) ? kOwnEnv : kMirrorGitEnv);
    // True for the mirror clone and the fetch, false for the two clones made from the mirror.
    EXPECT_EQ(git.calls[i].scope.serviceOwn, i == 0 || i == 3);
    // The clone from the mirror has to read a directory outside its own workspace, so the mirror
    // is listed for it as read-only.
    EXPECT_EQ(git.calls[i].scope.readOnly, (i == 1 || i == 4) ? V{mirror} : V{});
  }
  EXPECT_EQ(kMirrorGitEnv, V{"GIT_CONFIG_GLOBAL=/dev/null"});
  // The clone's own command is the job's, as without a mirror.
  EXPECT_FALSE(git.calls[2].hooksOff);
  EXPECT_TRUE(git.calls[2].scope.env.empty());
  EXPECT_FALSE(git.calls[2].scope.serviceOwn);
  // No ".new-" directory is left, so the mirror was renamed into place once its clone was
  // complete. The lock file stays between runs.
  EXPECT_EQ(entries(cacheDir), (V{kName, kName + ".lock"}));
  EXPECT_TRUE(fs::exists(mirror + "/" + MirrorCache::kStampFile));
  EXPECT_TRUE(log.matching("warn").empty());
}

TEST_F(MirrorCacheTest, DefaultBranchMovesTheMirrorsHeadOnlyWhenItDiffers) {
  MirrorCache cache(cacheDir, git.runner());
  // The fake's HEAD already names main, so this run needs no command beyond the usual three.
  ASSERT_TRUE(cache.prepareClone(kURL, target, "main").ok());  // HEAD is main already
  ASSERT_TRUE(fs::remove_all(target));
  ASSERT_TRUE(cache.prepareClone(kURL, target, "trunk").ok());
  using V = std::vector<std::string>;
  auto calls = git.argLists();
  // Three commands from the first run and five from the second: fetch, show-ref, symbolic-ref,
  // clone and set-url.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[1][0], "clone");
  // The branch is looked up first because symbolic-ref accepts a name that does not exist, which
  // would leave HEAD pointing at nothing.
  EXPECT_EQ(calls[4], (V{"--git-dir=" + kName, "show-ref", "--verify", "--quiet", "refs/heads/trunk"}));
  EXPECT_EQ(calls[5], (V{"--git-dir=" + kName, "symbolic-ref", "HEAD", "refs/heads/trunk"}));
  for (size_t i : {4, 5}) {
    EXPECT_TRUE(git.calls[i].hooksOff);
    EXPECT_TRUE(git.calls[i].scope.serviceOwn);
  }
  EXPECT_EQ(calls[6][0], "clone");
}

TEST_F(MirrorCacheTest, MissingDefaultBranchKeepsHead) {
  MirrorCache cache(cacheDir, git.runner());
  // A failed lookup is an answer here, not an error: the clone still succeeds, HEAD is left alone
  // and no warning is logged.
  git.failOn = "--verify";  // show-ref: no such branch
  ASSERT_TRUE(cache.prepareClone(kURL, target, "gone").ok());
  // In a command on the mirror, the subcommand comes second, after --git-dir.
  for (const auto& c : git.argLists()) EXPECT_NE(c.at(1), "symbolic-ref");
  EXPECT_TRUE(log.matching("warn").empty());
}

TEST_F(MirrorCacheTest, AFailureMovesTheMirrorAsideAndLeavesNoClone) {
  struct Case {
    std::string failOn;
    std::string error;  // how the returned error starts
    bool aside;         // there was a mirror to move aside
  };
  // The cases follow the order of the steps. A failure up to and including the clone from the
  // mirror puts the mirror in doubt; one in set-url happens in the finished clone and leaves the
  // mirror where it is.
  const Case cases[] = {
      {"fetch", "mirror fetch: git fetch: exit status 128\nfatal: broken", true},
      {"--no-hardlinks", "clone from mirror: git --no-hardlinks: exit status 128",
       true},  // the clone from the mirror
      {"symbolic-ref", "mirror HEAD: git symbolic-ref", true},
      {"set-url", "clone from mirror: git set-url", false},  // the clone's fault, not the mirror's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failOn);
    // Each case starts with an empty cache, since a directory moved aside by the case before would
    // upset the entry count below.
    fs::remove_all(cacheDir);
    fs::create_directories(cacheDir);
    MirrorCache cache(cacheDir, git.runner());
    git.failOn = "";
    // A run without failures first, so that there is a mirror which the failing run can fetch into
    // or move aside.
    ASSERT_TRUE(cache.prepareClone(kURL, target).ok());
    ASSERT_TRUE(fs::remove_all(target));
    git.failOn = c.failOn;
    // The log spans all the cases, so the new warning is found by comparing with the count before
    // the call.
    auto before = log.matching("[mirror] warn: ").size();
    // "trunk" differs from the mirror's HEAD, which is what makes the symbolic-ref step run at
    // all.
    Status got = cache.prepareClone(kURL, target, "trunk");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message.rfind(c.error, 0), 0u) << got.error().message;
    // In the set-url case the clone was already on disk when the command failed, so here it must
    // have been removed again.
    EXPECT_FALSE(fs::exists(target));
    auto warnings = log.matching("[mirror] warn: ");
    ASSERT_EQ(warnings.size(), before + 1);
    const std::string& line = warnings.back();
    const std::string mirror = cacheDir + "/" + kName;
    if (c.aside) {
      EXPECT_FALSE(fs::exists(mirror));
      auto names = entries(cacheDir);
      // Sorted, ".aside-" comes before ".lock", so names[0] is the directory that was moved.
      ASSERT_EQ(names.size(), 2u);
      EXPECT_EQ(names[1], kName + ".lock");
      EXPECT_TRUE(std::regex_match(names[0], std::regex(".*\\.git\\.aside-[0-9]+-[0-9a-f]{8}")));
      EXPECT_NE(line.find("[mirror] warn: cloning over SSH instead (mirror moved aside to " + cacheDir + "/" +
                          names[0] + "): " + got.error().message),
                std::string::npos)
          << line;
    } else {
      EXPECT_TRUE(fs::exists(mirror));
      EXPECT_NE(line.find("[mirror] warn: cloning over SSH instead: " + got.error().message),
                std::string::npos)
          << line;
    }
  }
}

TEST_F(MirrorCacheTest, AFailedMirrorCloneLeavesNothing) {
  MirrorCache cache(cacheDir, git.runner());
  // The first command of all fails, so no mirror exists yet and the warning has nothing to say
  // about moving one aside.
  git.failOn = "--mirror";
  Status got = cache.prepareClone(kURL, target);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message.rfind("mirror clone: git --mirror: exit status 128", 0), 0u);
  // The lock file was created before git ran and remains, with neither a mirror nor a temporary
  // directory beside it.
  EXPECT_EQ(entries(cacheDir), std::vector<std::string>{kName + ".lock"});
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(log.matching("[mirror] warn: cloning over SSH instead: mirror clone: ").size(), 1u);
}

TEST_F(MirrorCacheTest, AnExistingTargetIsNotTouched) {
  MirrorCache cache(cacheDir, git.runner());
  // A plain file is enough: anything at the target path counts as existing.
  writeFile(target, "mine");
  EXPECT_FALSE(cache.prepareClone(kURL, target).ok());
  EXPECT_EQ(readFile(target), "mine");
  // The refusal has to come before the first command, so not even the mirror is created.
  EXPECT_TRUE(git.argLists().empty());
}

TEST_F(MirrorCacheTest, CloneRepositoryFallsBackToThePlainClone) {
  using V = std::vector<std::string>;
  // The command expected when no mirror is used: straight from the URL, without further options.
  const V plain = {"clone", kURL, target};
  std::vector<std::string> jobLines;
  LineSink jobLog = [&](std::string_view line) { jobLines.emplace_back(line); };
  {
    // With no cache, the plain clone is the single command, even though a default branch is given.
    FakeGit job;
    ASSERT_TRUE(cloneRepository(nullptr, job.runner(), jobLog, tmp.path + "/ws", kURL, target, "main").ok());
    EXPECT_EQ(job.argLists(), std::vector<V>{plain});
    EXPECT_EQ(job.calls[0].dir, tmp.path + "/ws");
  }
  fs::remove_all(target);
  // The job's runner and log serve the mirror too; the cache's own are left alone.
  MirrorCache cache(cacheDir, git.runner());
  FakeGit job;
  job.failOn = "--mirror";
  ASSERT_TRUE(cloneRepository(&cache, job.runner(), jobLog, tmp.path + "/ws", kURL, target).ok());
  auto calls = job.argLists();
  // The mirror clone fails and the plain clone follows, and the call as a whole still succeeds.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][1], "--mirror");
  EXPECT_EQ(calls[1], plain);
  EXPECT_TRUE(git.argLists().empty());
  ASSERT_EQ(jobLines.size(), 1u);
  EXPECT_EQ(jobLines[0].rfind("[mirror] warn: cloning over SSH instead: mirror clone: ", 0), 0u)
      << jobLines[0];
  EXPECT_TRUE(log.matching("[mirror]").empty());

  // The URL is an argument of the mirror clone as well, so both attempts fail. The returned error
  // must be the second one, without the "mirror clone: " in front.
  job.failOn = kURL;  // now the plain clone fails too
  fs::remove_all(target);
  Status failed = cloneRepository(&cache, job.runner(), jobLog, tmp.path + "/ws", kURL, target);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.rfind("git " + kURL + ": exit status 128", 0), 0u)
      << "the plain clone's error, as without a cache";
}

TEST_F(MirrorCacheTest, MirrorLockIsHeldWhileGitRuns) {
  const std::string lockPath = cacheDir + "/" + kName + ".lock";
  std::atomic<int> checked{0};
  // Runs inside each git command. A flock belongs to the open file and not to the process, so a
  // second open() here conflicts with the cache's lock just as another process would.
  git.during = [&](const FakeGit::Call&) {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Asks without waiting. A blocking request would hang, since the holder is the very call that
    // is running this check.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "another process could take the lock";
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);
    checked++;
  };
  MirrorCache cache(cacheDir, git.runner());
  ASSERT_TRUE(cache.prepareClone(kURL, target).ok());
  // Mirror clone, clone and set-url. The count proves that the checks above ran at all.
  EXPECT_EQ(checked, 3);
  // Released afterwards.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(MirrorCacheTest, MirrorLockOneJobPerMirrorAtATime) {
  // Threads on one URL never overlap in git; two URLs do not wait for each other.
  const std::string other = "ssh://git@git.example.com:2222/acme/other.git";
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> inside;
  // Highest number of commands seen at once for either URL; it has to end at 1.
  int maxSame = 0;
  bool otherEntered = false;
  git.during = [&](const FakeGit::Call& call) {
    // A command belongs to the other URL if it names that URL or a path holding its mirror's name.
    // This covers the clone from the mirror, which is given the path alone.
    const bool isOther = std::any_of(call.args.begin(), call.args.end(), [&](const std::string& a) {
      return a.find("acme-other") != std::string::npos || a == other;
    });
    const std::string key = isOther ? "other" : "main";
    // A mutex of the test's own, separate from the one in FakeGit, which is not held while this
    // hook runs.
    std::unique_lock<std::mutex> g(mu);
    maxSame = std::max(maxSame, ++inside[key]);
    if (isOther) {
      // Stays true from here on, so the main URL's clone does not miss it if the other thread
      // comes first.
      otherEntered = true;
      cv.notify_all();
    } else if (call.args[0] == "clone" && call.args[1] == "--mirror") {
      // The first mirror clone of the main URL waits until the other URL's
      // git runs: a lock shared by all mirrors would make this time out.
      EXPECT_TRUE(cv.wait_for(g, 20s, [&] { return otherEntered; }));
    } else {
      // Lets go of the mutex during the pause so that a second command for the same URL could
      // enter and raise the count. Held throughout, it would hide the overlap this test looks for.
      g.unlock();
      std::this_thread::sleep_for(2ms);
      g.lock();
    }
    --inside[key];
  };
  MirrorCache cache(cacheDir, git.runner());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Five threads share the main URL and the last one uses the other, all with targets of their
  // own.
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&, i] {
      const std::string t = tmp.path + "/ws/repo" + std::to_string(i);
      if (cache.prepareClone(i == 5 ? other : kURL, t).ok()) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(maxSame, 1);
}

TEST_F(MirrorCacheTest, PruneRemovesStaleAsideAndLeftoverOnly) {
  const auto now = std::chrono::system_clock::now();
  MirrorCache cache(cacheDir, git.runner());
  // Builds a mirror as the cache would leave it, last used at the given time. Without a stamp
  // file, the directory's own modification time stands in for the last use.
  auto mirror = [&](const std::string& name, std::chrono::system_clock::time_point used, bool stamp = true) {
    const std::string dir = cacheDir + "/" + name;
    fs::create_directories(dir + "/objects");
    writeFile(dir + "/HEAD", "ref: refs/heads/main\n");
    writeFile(dir + ".lock", "");
    if (stamp) {
      writeFile(dir + "/" + MirrorCache::kStampFile, "");
      setModified(dir + "/" + MirrorCache::kStampFile, used);
      setModified(dir, now);  // git's own writes do not count as a use
    } else {
      // Has to come after the files are written, because creating an entry updates the directory's
      // modification time.
      setModified(dir, used);
    }
  };
  // At 29 days a mirror is kept and at 31 days it goes, so the limit lies between the two.
  mirror("fresh-0001.git", now - 29 * 24h);
  mirror("stale-0002.git", now - 31 * 24h);
  mirror("nostamp-0003.git", now - 40 * 24h, false);
  mirror("busy-0004.git", now - 90 * 24h);
  // Removed whatever its age: it was created a moment ago and its mirror is stale in any case. The
  // ".new-" directory next to the fresh mirror goes as well, while that mirror stays.
  fs::create_directories(cacheDir + "/stale-0002.git.aside-1700000000-0123abcd/objects");
  fs::create_directories(cacheDir + "/fresh-0001.git.new-89abcdef/objects");
  // Looks like a leftover, but the lock on its mirror is held, so a clone may still be writing
  // into it. It has to survive the first run.
  fs::create_directories(cacheDir + "/busy-0004.git.new-89abcdef");
  // A lock file whose mirror no longer exists is removed too, without a line in the log.
  writeFile(cacheDir + "/gone-0005.git.lock", "");
  // This and the next two entries do not have the shape of a name the cache makes, so pruning must
  // leave them alone.
  writeFile(cacheDir + "/notes.txt", "the operator's");
  fs::create_directories(cacheDir + "/something.else");
  fs::create_directories(cacheDir + "/.git");

  // Another process holds busy's lock.
  int fd = ::open((cacheDir + "/busy-0004.git.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Taken through a descriptor of the test's own, which the cache sees as a foreign holder.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  cache.prune(now);
  ::close(fd);

  using V = std::vector<std::string>;
  // All that belongs to the busy mirror is still there although it is 90 days old. Pruning passed
  // it by instead of waiting for the lock.
  EXPECT_EQ(entries(cacheDir), (V{".git", "busy-0004.git", "busy-0004.git.lock", "busy-0004.git.new-89abcdef",
                                  "fresh-0001.git", "fresh-0001.git.lock", "notes.txt", "something.else"}));
  auto removed = log.matching("[mirror] removed ");
  std::set<std::string> texts;
  // Cuts off whatever the logger puts before the tag. A set is used because the order of removal
  // is not fixed.
  for (const auto& l : removed) texts.insert(l.substr(l.find("[mirror]")));
  EXPECT_EQ(texts, (std::set<std::string>{
                       "[mirror] removed " + cacheDir + "/stale-0002.git: not used for 31 days\n",
                       "[mirror] removed " + cacheDir + "/nostamp-0003.git: not used for 40 days\n",
                       "[mirror] removed " + cacheDir +
                           "/stale-0002.git.aside-1700000000-0123abcd: moved aside after a failure\n",
                       "[mirror] removed " + cacheDir +
                           "/fresh-0001.git.new-89abcdef: left over from an interrupted mirror clone\n",
                   }));
  // Once nobody holds it, the busy one goes too.
  cache.prune(now);
  EXPECT_EQ(entries(cacheDir),
            (V{".git", "fresh-0001.git", "fresh-0001.git.lock", "notes.txt", "something.else"}));
}

TEST_F(MirrorCacheTest, UseKeepsAMirrorFromPruning) {
  MirrorCache cache(cacheDir, git.runner());
  ASSERT_TRUE(cache.prepareClone(kURL, target).ok());
  const std::string stamp = cacheDir + "/" + kName + "/" + MirrorCache::kStampFile;
  // Makes the mirror look unused for 60 days, which is past the limit. The next prepareClone() has
  // to renew the stamp.
  setModified(stamp, std::chrono::system_clock::now() - 60 * 24h);
  ASSERT_TRUE(fs::remove_all(target));
  ASSERT_TRUE(cache.prepareClone(kURL, target).ok());
  // The time is handed in, so no waiting is needed. With the old stamp the age would now be 89
  // days and the mirror would go; with the renewed one it is 29.
  cache.prune(std::chrono::system_clock::now() + 29 * 24h);
  EXPECT_TRUE(fs::exists(cacheDir + "/" + kName));
  cache.prune(std::chrono::system_clock::now() + 31 * 24h);
  EXPECT_FALSE(fs::exists(cacheDir + "/" + kName));
  // The lock file is removed together with the mirror.
  EXPECT_TRUE(entries(cacheDir).empty());
}

TEST_F(MirrorCacheTest, PrunerPrunesAtOnceAndStops) {
  MirrorCache cache(cacheDir, git.runner());
  fs::create_directories(cacheDir + "/x.git.aside-1-00000000");
  {
    MirrorPruner pruner(cache);  // the next run would be a day later: the destructor must not wait for it
    // Polls for up to 2000 x 5 ms, or 10 seconds, because the pruning happens on another thread.
    for (int i = 0; i < 2000 && fs::exists(cacheDir + "/x.git.aside-1-00000000"); i++)
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(fs::exists(cacheDir + "/x.git.aside-1-00000000"));
  // One line for the one directory, which also shows that no second removal was reported.
  EXPECT_EQ(log.matching("[mirror] removed ").size(), 1u);
}

// A job's lease: the clone borrows the mirror's objects, and the mirror's
// users file stays locked shared until the lease goes, so that no pruning
// can take it exclusively meanwhile.
TEST_F(MirrorCacheTest, ALeasedCloneBorrowsAndHoldsTheUsersLockShared) {
  MirrorCache cache(cacheDir, git.runner());
  const std::string mirror = cacheDir + "/" + kName;
  const std::string users = mirror + ".users";
  // Tries for the lock as pruning would and closes the descriptor again, so a successful try does
  // not stay in force.
  auto exclusive = [&] {
    const int fd = ::open(users.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
  };
  // The same try with a shared lock, which goes together with other shared holders but not with an
  // exclusive one.
  auto shared = [&] {
    const int fd = ::open(users.c_str(), O_RDWR | O_CLOEXEC);
    const bool taken = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return taken;
  };
  bool heldDuringClone = false;
  git.during = [&](const FakeGit::Call& call) {
    // A failed exclusive try at this moment means that the lease was already in force when the
    // clone began.
    if (call.args[0] == "clone" && call.args[1] == "--shared") heldDuringClone = !exclusive();
  };
  MirrorLease lease;
  ASSERT_TRUE(cache.prepareClone(kURL, target, "", &lease).ok());
  using V = std::vector<std::string>;
  // With a lease the clone uses --shared in place of --no-hardlinks: it copies no objects and
  // refers to those in the mirror, so the mirror must not lose any while the clone is in use.
  EXPECT_EQ(git.argLists()[1], (V{"clone", "--shared", "--", mirror, target}));
  EXPECT_EQ(git.calls[1].scope.readOnly, V{mirror});
  EXPECT_TRUE(heldDuringClone) << "the lease is taken before the clone borrows anything";
  ASSERT_TRUE(lease.held());
  EXPECT_EQ(lease.mirror(), mirror);
  EXPECT_FALSE(exclusive());
  EXPECT_TRUE(shared()) << "other jobs share the mirror";
  lease.release();
  EXPECT_FALSE(lease.held());
  // Releasing the lease is enough to free the file, though the clone itself is still on disk.
  EXPECT_TRUE(exclusive());

  // A failed clone leaves no lease behind.
  ASSERT_TRUE(fs::remove_all(target));
  git.failOn = "--shared";
  MirrorLease failed;
  EXPECT_FALSE(cache.prepareClone(kURL, target, "", &failed).ok());
  // A lease kept after a failure would block pruning of the mirror for a clone that does not
  // exist.
  EXPECT_FALSE(failed.held());
}

TEST_F(MirrorCacheTest, PruningRepacksOrRemovesAMirrorOnlyWhenNoJobBorrowsFromIt) {
  MirrorCache cache(cacheDir, git.runner());
  const std::string mirror = cacheDir + "/" + kName;
  auto gcCalls = [&] {
    std::size_t n = 0;
    // Looks for the word anywhere in the arguments, because options come before the subcommand.
    // Each command adds 1 or 0.
    for (const auto& args : git.argLists()) n += std::find(args.begin(), args.end(), "gc") != args.end();
    return n;
  };
  MirrorLease lease;
  ASSERT_TRUE(cache.prepareClone(kURL, target, "", &lease).ok());
  const std::size_t before = git.argLists().size();

  // The mirror was used just now, so its age is no reason to remove it; the lease alone is what
  // holds back the repacking.
  cache.prune();  // in use: not repacked
  EXPECT_EQ(gcCalls(), 0u);
  cache.prune(std::chrono::system_clock::now() + 31 * 24h);  // in use: not removed either
  EXPECT_TRUE(fs::exists(mirror));
  // No git command of any kind may have run while the lease was held.
  EXPECT_EQ(git.argLists().size(), before);

  lease.release();
  cache.prune();
  // Exactly one mirror exists and nobody borrows from it now, so one gc is expected.
  ASSERT_EQ(gcCalls(), 1u);
  using V = std::vector<std::string>;
  // git's own thresholds decide, in the foreground, without hooks or ~/.gitconfig.
  EXPECT_EQ(git.argLists().back(), (V{"-c", "gc.auto=6700", "-c", "gc.autoDetach=false", "--git-dir=" + kName,
                                      "gc", "--auto", "--quiet"}));
  EXPECT_TRUE(git.calls.back().hooksOff);
  EXPECT_TRUE(git.calls.back().scope.serviceOwn);
  EXPECT_EQ(git.calls.back().dir, cacheDir);

  // Past the age limit and without a lease, the same call that was held back earlier now removes
  // the mirror.
  cache.prune(std::chrono::system_clock::now() + 31 * 24h);
  EXPECT_FALSE(fs::exists(mirror));
  EXPECT_TRUE(entries(cacheDir).empty()) << "the lock and users files go with the mirror";
}

TEST_F(MirrorCacheTest, AFailingMirrorThatJobsBorrowFromStaysInPlace) {
  MirrorCache cache(cacheDir, git.runner());
  const std::string mirror = cacheDir + "/" + kName;
  MirrorLease lease;
  ASSERT_TRUE(cache.prepareClone(kURL, target, "", &lease).ok());
  git.failOn = "fetch";
  // A different path, because the first clone still occupies the usual target.
  const std::string second = tmp.path + "/ws/second";
  EXPECT_FALSE(cache.prepareClone(kURL, second, "").ok());
  EXPECT_TRUE(fs::exists(mirror)) << "moved aside under a clone that borrows from it";
  // The warning names the mirror and says why it was kept, where it would otherwise give the path
  // it was moved to.
  EXPECT_EQ(log.matching("[mirror] warn: cloning over SSH instead (mirror " + mirror +
                         " kept while jobs borrow its objects): mirror fetch: ")
                .size(),
            1u);
  EXPECT_FALSE(fs::exists(second));
  // Once nobody borrows, a failure moves it aside as before.
  lease.release();
  // The same failing fetch as before; the released lease is all that has changed.
  EXPECT_FALSE(cache.prepareClone(kURL, second, "").ok());
  EXPECT_FALSE(fs::exists(mirror));
  EXPECT_EQ(log.matching("(mirror moved aside to " + mirror + ".aside-").size(), 1u);
}
