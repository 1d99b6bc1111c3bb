#include "jobs/mirrors.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "base/digest.h"
#include "base/text.h"

namespace {

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

constexpr std::size_t kSlugMax = 48;
constexpr std::size_t kDigestHex = 32;
// NAME.git, NAME.git.new-RANDOM, NAME.git.aside-TIME-RANDOM, NAME.git.lock.
constexpr std::string_view kMirrorSuffix = ".git";
constexpr std::string_view kNewTag = ".new-";
constexpr std::string_view kAsideTag = ".aside-";
constexpr std::string_view kLockTag = ".lock";
constexpr std::string_view kUsersTag = ".users";

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Host, port and path of a URL in [a-z0-9-]: scheme and user dropped, since
// they say little about which repository it is.
std::string slug(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  auto at = url.find('@');
  if (at != std::string_view::npos && at < url.find('/')) url.remove_prefix(at + 1);
  std::string out;
  for (unsigned char c : url) {
    if (std::isalnum(c) && c < 0x80) {
      out += asciiLower(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (endsWith(out, "-git")) out.resize(out.size() - 4);
  // The end names the repository; the start (the host) is the same for most.
  if (out.size() > kSlugMax) out = out.substr(out.size() - kSlugMax);
  while (!out.empty() && out.front() == '-') out.erase(0, 1);
  return out.empty() ? "repo" : out;
}

// The service's own git on a mirror: hooks off whatever the mirror's config
// or the templates say, and the environment of kMirrorGitEnv.
std::vector<std::string> ownGit(std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "core.hooksPath=/dev/null"});
  return args;
}

// gc.auto=0 on the command line as well as in the mirror's config: mirrors
// made before it was set there must not repack under a borrowing clone either.
CommandScope ownScope() {
  CommandScope scope;
  scope.env = kMirrorGitEnv;
  scope.env.insert(scope.env.end(),
                   {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=gc.auto", "GIT_CONFIG_VALUE_0=0"});
  scope.serviceOwn = true;
  return scope;
}

std::string randomHex() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* const kHex = "0123456789abcdef";
  std::uint64_t v = rng();
  std::string out;
  for (int i = 0; i < 8; i++, v >>= 4) out += kHex[v & 15];
  return out;
}

// Removes a path and everything below it; the reason when that fails.
std::optional<std::string> removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

std::optional<SystemClock::time_point> modified(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(since));
}

// Creates the file when missing and sets its modification time to now.
void touch(const std::string& path, const LineSink& log) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log("[mirror] warn: touch " + path + ": " + errnoText(errno));
    return;
  }
  if (::futimens(fd, nullptr) != 0) log("[mirror] warn: touch " + path + ": " + errnoText(errno));
  ::close(fd);
}

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::string mirrorName(std::string_view url) {
  return slug(url) + "-" + sha256Hex(url).substr(0, kDigestHex) + std::string(kMirrorSuffix);
}

// A mirror held by this thread: the in-process mutex keeps other threads out
// (flock alone would, but they would then wait in a system call), the flock
// other processes sharing the cache. Closing the file releases the flock.
class MirrorCache::Lock {
 public:
  Lock(std::unique_lock<std::mutex> inProcess, int fd) : inProcess_(std::move(inProcess)), fd_(fd) {}
  Lock(Lock&& other) noexcept : inProcess_(std::move(other.inProcess_)), fd_(std::exchange(other.fd_, -1)) {}
  Lock& operator=(Lock&&) = delete;
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  std::unique_lock<std::mutex> inProcess_;
  int fd_;
};

namespace {

// Opens and flocks path (how: LOCK_EX or LOCK_SH). A lock file that pruning
// removed or replaced while we waited is a lock nobody else sees: then the
// current file is taken. wait=false: -1 with errno EWOULDBLOCK when another
// holds it. create=false: -1 with errno ENOENT when there is no such file.
int lockFile(const std::string& path, bool wait, int how = LOCK_EX, bool create = true) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return -1;
    int rc;
    do {
      rc = ::flock(fd, how | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    struct stat held {
    }, now{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino)
      return fd;
    ::close(fd);
  }
}

}  // namespace

MirrorCache::MirrorCache(std::string dir, CommandRunner run, Duration limit)
    : dir_(std::move(dir)), run_(std::move(run)), limit_(limit) {}

std::string MirrorCache::mirrorPath(std::string_view url) const {
  return dir_ + "/" + mirrorName(url);
}

std::shared_ptr<std::mutex> MirrorCache::threadLock(const std::string& name) {
  std::lock_guard<std::mutex> guard(locksMu_);
  auto& mu = locks_[name];
  if (!mu) mu = std::make_shared<std::mutex>();
  return mu;
}

Result<MirrorCache::Lock> MirrorCache::lock(const std::string& name) {
  std::unique_lock<std::mutex> inProcess(*threadLock(name));
  const std::string path = dir_ + "/" + name + ".lock";
  int fd = lockFile(path, true);
  if (fd < 0) return makeError("lock " + path + ": " + errnoText(errno));
  return Lock(std::move(inProcess), fd);
}

std::optional<MirrorCache::Lock> MirrorCache::tryLock(const std::string& name) {
  std::unique_lock<std::mutex> inProcess(*threadLock(name), std::try_to_lock);
  if (!inProcess.owns_lock()) return std::nullopt;
  int fd = lockFile(dir_ + "/" + name + ".lock", false);
  if (fd < 0) return std::nullopt;
  return Lock(std::move(inProcess), fd);
}

Status MirrorCache::lease(const std::string& name, MirrorLease& lease) {
  const std::string path = dir_ + "/" + name + std::string(kUsersTag);
  int fd = lockFile(path, true, LOCK_SH);
  if (fd < 0) return makeError("lock " + path + ": " + errnoText(errno));
  lease.fd_ = UniqueFd(fd);
  lease.mirror_ = dir_ + "/" + name;
  return okStatus();
}

Status MirrorCache::followDefaultBranch(const CommandRunner& run, const std::string& name,
                                        const std::string& branch) {
  const std::string ref = "refs/heads/" + branch;
  if (readSmallFile(dir_ + "/" + name + "/HEAD") == "ref: " + ref) return okStatus();
  // A HEAD naming a missing branch would give a clone with nothing checked out.
  if (!run(dir_, "git", ownGit({"--git-dir=" + name, "show-ref", "--verify", "--quiet", ref}), limit_,
           ownScope())
           .ok())
    return okStatus();
  if (Status moved =
          run(dir_, "git", ownGit({"--git-dir=" + name, "symbolic-ref", "HEAD", ref}), limit_, ownScope());
      !moved.ok())
    return wrap("mirror HEAD", moved.error());
  return okStatus();
}

Status MirrorCache::update(const CommandRunner& run, const std::string& sshURL, const std::string& name,
                           const std::string& defaultBranch) {
  const std::string mirror = dir_ + "/" + name;
  std::error_code ec;
  if (fs::is_directory(mirror, ec)) {
    // --git-dir: a mirror too damaged to be recognised must fail, not make git
    // look for a repository in the directories above. The delivery's URL and
    // the mirror's refspec are given: the mirror's config may not choose
    // where the fetch goes.
    if (Status fetched = run(
            dir_, "git", ownGit({"--git-dir=" + name, "fetch", "--prune", "--", sshURL, "+refs/*:refs/*"}),
            limit_, ownScope());
        !fetched.ok())
      return wrap("mirror fetch", fetched.error());
  } else {
    // Under another name until complete, so that an interrupted clone never
    // passes for a mirror. gc.auto=0: no fetch repacks or prunes it, since
    // jobs' clones borrow its objects; pruning does, when no job uses it.
    const std::string fresh = name + std::string(kNewTag) + randomHex();
    Status cloned =
        run(dir_, "git", ownGit({"clone", "--mirror", "--config", "gc.auto=0", "--", sshURL, fresh}), limit_,
            ownScope());
    if (!cloned.ok()) {
      (void)removeTree(dir_ + "/" + fresh);
      return wrap("mirror clone", cloned.error());
    }
    fs::rename(dir_ + "/" + fresh, mirror, ec);
    if (ec) {
      (void)removeTree(dir_ + "/" + fresh);
      return makeError("mirror clone: rename " + fresh + " to " + name + ": " + ec.message());
    }
  }
  if (!defaultBranch.empty()) return followDefaultBranch(run, name, defaultBranch);
  return okStatus();
}

Status MirrorCache::prepareClone(const std::string& sshURL, const std::string& target,
                                 const std::string& defaultBranch, MirrorLease* lease) {
  return prepareClone(run_, logLine, sshURL, target, defaultBranch, lease);
}

Status MirrorCache::prepareClone(const CommandRunner& run, const LineSink& log, const std::string& sshURL,
                                 const std::string& target, const std::string& defaultBranch,
                                 MirrorLease* lease) {
  auto fallBack = [&log](const std::string& note, const Error& err) {
    log("[mirror] warn: cloning over SSH instead" + note + ": " + err.message);
    return Status(err);
  };
  if (sshURL.empty() || sshURL[0] == '-')
    return fallBack("", makeError("ssh_url " + quote(sshURL) + " cannot be mirrored"));
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT)
    return fallBack("", makeError("clone from mirror: " + target + " exists already"));

  const std::string name = mirrorName(sshURL);
  const std::string mirror = dir_ + "/" + name;
  auto held = lock(name);
  if (!held.ok()) return fallBack("", held.error());

  MirrorLease taken;
  Status ready = update(run, sshURL, name, defaultBranch);
  // Before the clone borrows anything, and under the mirror's lock, which
  // pruning holds too: no repack can come between.
  if (ready.ok() && lease) ready = this->lease(name, taken);
  if (ready.ok()) {
    const std::string parent = fs::path(target).parent_path().string();
    // In the job's clone (its sandbox, if any, shows the mirror read-only),
    // but on the mirror: hooks and ~/.gitconfig off as for the mirror's own
    // commands. Without a lease objects are copied, not linked (see
    // prepareClone); with one they are borrowed, the mirror read-only.
    CommandScope inClone;
    inClone.env = kMirrorGitEnv;
    inClone.readOnly = {mirror};
    if (Status cloned =
            run(parent, "git", ownGit({"clone", lease ? "--shared" : "--no-hardlinks", "--", mirror, target}),
                limit_, inClone);
        !cloned.ok())
      ready = wrap("clone from mirror", cloned.error());
  }
  if (!ready.ok()) {
    (void)removeTree(target);
    taken.release();
    std::error_code ec;
    if (!fs::exists(mirror, ec)) return fallBack("", ready.error());
    // Moved aside, it would take its objects from under the clones that
    // borrow them; it stays until none does, and each job meanwhile clones
    // over SSH. New users wait for the lock held here.
    if (UniqueFd users(lockFile(mirror + std::string(kUsersTag), false, LOCK_EX, false));
        users.get() < 0 && errno == EWOULDBLOCK)
      return fallBack(" (mirror " + mirror + " kept while jobs borrow its objects)", ready.error());
    const std::string aside =
        mirror + std::string(kAsideTag) + std::to_string(::time(nullptr)) + "-" + randomHex();
    fs::rename(mirror, aside, ec);
    if (ec)
      return fallBack(" (mirror " + mirror + " could not be moved aside: " + ec.message() + ")",
                      ready.error());
    return fallBack(" (mirror moved aside to " + aside + ")", ready.error());
  }
  if (Status pointed = run(target, "git", {"remote", "set-url", "origin", sshURL}, limit_, CommandScope{});
      !pointed.ok()) {
    (void)removeTree(target);
    return fallBack("", wrap("clone from mirror", pointed.error()));
  }
  touch(mirror + "/" + kStampFile, log);
  if (lease) *lease = std::move(taken);
  return okStatus();
}

void MirrorCache::pruneEntry(const std::string& entry, SystemClock::time_point now) {
  const std::string path = dir_ + "/" + entry;
  auto remove = [&](const std::string& why) {
    if (auto failed = removeTree(path)) {
      logLine("[mirror] warn: remove " + path + ": " + *failed);
      return false;
    }
    logLine("[mirror] removed " + path + ": " + why);
    return true;
  };
  // The mirror's name when entry is NAME.git followed by tag (and more, unless exact).
  auto nameBefore = [&](std::string_view tag, bool exact) -> std::string {
    const std::string mark = std::string(kMirrorSuffix) + std::string(tag);
    auto at = entry.find(mark);
    if (at == std::string::npos || at == 0 || (exact && at + mark.size() != entry.size()) ||
        (!exact && at + mark.size() == entry.size()))
      return "";
    return entry.substr(0, at + kMirrorSuffix.size());
  };
  // Runs act holding the lock of the mirror name, then removes the lock file
  // when no mirror of that name is left. A busy mirror is skipped.
  auto holding = [&](const std::string& name, const std::function<void()>& act) {
    auto held = tryLock(name);
    if (!held) return;
    act();
    std::error_code ec;
    if (!fs::exists(dir_ + "/" + name, ec) && !ec)
      ::unlink((dir_ + "/" + name + std::string(kLockTag)).c_str());
  };
  std::error_code ec;
  if (!nameBefore(kAsideTag, false).empty()) {
    // Nobody uses a mirror once it is aside.
    remove("moved aside after a failure");
  } else if (std::string name = nameBefore(kNewTag, false); !name.empty()) {
    // Its clone holds the mirror's lock while it runs.
    holding(name, [&] { remove("left over from an interrupted mirror clone"); });
  } else if (std::string name = nameBefore(kLockTag, true); !name.empty()) {
    if (!fs::exists(dir_ + "/" + name, ec)) holding(name, [] {});
  } else if (std::string name = nameBefore(kUsersTag, true); !name.empty()) {
    if (!fs::exists(dir_ + "/" + name, ec)) holding(name, [&] { (void)::unlink(path.c_str()); });
  } else if (endsWith(entry, kMirrorSuffix) && entry.size() > kMirrorSuffix.size() &&
             fs::is_directory(path, ec)) {
    holding(entry, [&] {
      // No job's clone borrows from it: a user takes its share under the
      // mirror's lock, which is held here, so none can start meanwhile.
      const std::string usersPath = path + std::string(kUsersTag);
      const UniqueFd users(lockFile(usersPath, false, LOCK_EX, false));
      if (users.get() < 0 && errno != ENOENT) return;
      auto used = modified(path + "/" + kStampFile);
      if (!used) used = modified(path);
      if (used && now - *used >= kMaxUnused) {
        auto days = std::chrono::duration_cast<std::chrono::hours>(now - *used).count() / 24;
        if (remove("not used for " + std::to_string(days) + " days")) (void)::unlink(usersPath.c_str());
        return;
      }
      // git's own thresholds decide whether it repacks and prunes; in the
      // foreground, under both locks and the time bound.
      if (Status packed = run_(dir_, "git",
                               ownGit({"-c", "gc.auto=6700", "-c", "gc.autoDetach=false",
                                       "--git-dir=" + entry, "gc", "--auto", "--quiet"}),
                               limit_, ownScope());
          !packed.ok())
        logLine("[mirror] warn: gc " + path + ": " + packed.error().message);
    });
  }
}

void MirrorCache::prune(SystemClock::time_point now) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path().filename().string());
  if (ec) {
    logLine("[mirror] warn: prune " + dir_ + ": " + ec.message());
    return;
  }
  for (const auto& entry : entries) pruneEntry(entry, now);
}

Status runShellCommand(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
                       Duration limit, const CommandScope& scope) {
  ShellOptions options;
  options.limit = limit;
  options.scope = scope;
  options.scope.sandbox = nullptr;
  return runShell(dir, name, args, options);
}

MirrorPruner::MirrorPruner(MirrorCache& cache, Duration interval)
    : task_(interval, PeriodicTask::First::Now, [&cache] { cache.prune(); }) {}

Status cloneRepository(MirrorCache* cache, const CommandRunner& run, const LineSink& log,
                       const std::string& workspace, const std::string& sshURL, const std::string& target,
                       const std::string& defaultBranch, MirrorLease* lease) {
  if (cache && cache->prepareClone(run, log, sshURL, target, defaultBranch, lease).ok()) return okStatus();
  return run(workspace, "git", {"clone", sshURL, target}, kCommandLimit, CommandScope{});
}

Status dissociate(const CommandRunner& run, const std::string& dir) {
  if (Status packed = run(dir, "git", {"repack", "-a", "-d", "-q"}, kCommandLimit, CommandScope{});
      !packed.ok())
    return wrap("dissociate", packed.error());
  // As the job's own command too: the job may have made .git a link, and
  // what it leads to is the job's business only inside its sandbox.
  if (Status removed =
          run(dir, "rm", {"-f", "--", ".git/objects/info/alternates"}, kCommandLimit, CommandScope{});
      !removed.ok())
    return wrap("dissociate", removed.error());
  return okStatus();
}
