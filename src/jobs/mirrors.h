// Local bare mirrors of the repositories jobs clone (VORNA_REPO_CACHE): a
// job's clone is made from the mirror on the local disk, and only what changed
// since the last job travels over SSH.
//
// Layout of the cache directory, for a mirror NAME.git (see mirrorName):
//   NAME.git                the bare mirror; NAME.git/vorna-last-used is touched at each use
//   NAME.git.lock           its lock file (flock), beside it so that moving the mirror keeps it
//   NAME.git.users          locked shared by every job whose clone borrows the mirror's objects
//                           (MirrorLease); pruning repacks or removes the mirror only when it
//                           can lock this file exclusively at once
//   NAME.git.new-RANDOM     a mirror clone in progress, renamed to NAME.git once complete
//   NAME.git.aside-TIME-RANDOM  a mirror that failed, kept for a look until the next pruning
// Nothing else in the directory is touched.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/periodic_task.h"
#include "base/unique_fd.h"
#include "run/process.h"

// How git is started: the shape of runShell, which logs the command line,
// bounds it in time and puts git's output into the error text. The scope
// says whether it is the service's own command on a mirror (scope.serviceOwn,
// with its hardened environment) or one in the job's clone, and what of the
// cache a sandboxed command must see (scope.readOnly).
using CommandRunner =
    std::function<Status(const std::string& dir, const std::string& name,
                         const std::vector<std::string>& args, Duration limit, const CommandScope& scope)>;

// The directory name of the mirror of a URL: a readable slug of the URL (host,
// port and path in lower-case letters, digits and hyphens, at most 48 of them,
// the end kept), a hyphen, the first 32 hex digits of the SHA-256 of the exact
// URL, and ".git". Any text gives a name; no two URLs share one (the digest
// tells apart what the slug folds together, such as case or "_" and "-"); the
// name never holds a slash or starts with a dot, so it stays inside the cache.
std::string mirrorName(std::string_view url);

// A job's share of a mirror whose objects its clone borrows (`git clone
// --shared`: the clone's objects/info/alternates names the mirror's objects):
// NAME.git.users held with a shared flock, so that no pruning repacks or
// removes the mirror, which would take objects from under the clone, while
// the job lives. Released when destroyed; empty until prepareClone fills it.
class MirrorLease {
 public:
  MirrorLease() = default;
  MirrorLease(MirrorLease&&) noexcept = default;
  MirrorLease& operator=(MirrorLease&&) noexcept = default;

  bool held() const { return fd_.get() >= 0; }
  // The mirror's path, which a job's sandbox shows read-only to every command.
  const std::string& mirror() const { return mirror_; }
  void release() {
    fd_.reset();
    mirror_.clear();
  }

 private:
  friend class MirrorCache;
  UniqueFd fd_;
  std::string mirror_;
};

// The mirrors under one directory. Safe to use from several threads, and from
// several processes sharing the directory.
class MirrorCache {
 public:
  // Mirrors whose last use is at least this old are removed by prune().
  static constexpr Duration kMaxUnused = std::chrono::hours(24 * 30);

  // dir must be absolute (parseRepoCache); git commands go through run (unless
  // a call brings its own runner), each with the time bound limit.
  MirrorCache(std::string dir, CommandRunner run, Duration limit = kCommandLimit);
  MirrorCache(const MirrorCache&) = delete;
  MirrorCache& operator=(const MirrorCache&) = delete;

  // Makes target (an absolute path that does not exist yet) a clone of
  // sshURL, as `git clone SSHURL TARGET` would, but from the mirror: brings the
  // mirror up to date (`git fetch --prune SSHURL +refs/*:refs/*`: the URL of
  // the delivery, never one read from the mirror's config; or `git clone
  // --mirror` when there is none), points its HEAD at defaultBranch when that
  // branch exists and HEAD differs (a fetch never moves a mirror's HEAD; ""
  // keeps it), clones target from it on the local disk (objects copied, never
  // hardlinked: a hardlinked object file is the mirror's own file, which the
  // job could make writable and change), and sets target's origin to sshURL.
  // The mirror's lock is held throughout. Every git command on the mirror
  // runs without hooks and without the user's ~/.gitconfig (see kMirrorGitEnv).
  //
  // On failure it logs "[mirror] warn: cloning over SSH instead...", moves the
  // mirror aside when the mirror itself failed, leaves no target behind, and
  // returns the error: the caller then clones over SSH.
  //
  // With a lease the clone borrows the mirror's objects instead of copying
  // them (`git clone --shared`, a few milliseconds however large the
  // history): the lease is taken before the clone, under the mirror's lock,
  // and filled only on success. The job must then show the mirror read-only
  // to every command of its own (a borrowed object is the mirror's file) and
  // hold the lease until its clone is gone or no longer borrows (dissociate).
  Status prepareClone(const std::string& sshURL, const std::string& target,
                      const std::string& defaultBranch = "", MirrorLease* lease = nullptr);
  // The same with a job's own runner and log (a job's children, its line prefix).
  Status prepareClone(const CommandRunner& run, const LineSink& log, const std::string& sshURL,
                      const std::string& target, const std::string& defaultBranch = "",
                      MirrorLease* lease = nullptr);

  // Removes the mirrors not used for kMaxUnused (as of now), the ones moved
  // aside, mirror clones left over from an interrupted run and lock files
  // without a mirror, each with a "[mirror] removed ..." line, and lets git
  // repack and prune the others where they need it (`git gc --auto`: a
  // mirror's own gc.auto is 0, since no fetch may repack it under a clone
  // that borrows its objects). A mirror in use, being updated or leased to a
  // job, is skipped. Safe while jobs run.
  void prune(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  const std::string& dir() const { return dir_; }
  // dir()/mirrorName(url).
  std::string mirrorPath(std::string_view url) const;

  // The name of the file in a mirror whose modification time is its last use.
  static constexpr const char* kStampFile = "vorna-last-used";

 private:
  class Lock;
  Result<Lock> lock(const std::string& name);
  std::optional<Lock> tryLock(const std::string& name);
  Status lease(const std::string& name, MirrorLease& lease);
  std::shared_ptr<std::mutex> threadLock(const std::string& name);
  Status update(const CommandRunner& run, const std::string& sshURL, const std::string& name,
                const std::string& defaultBranch);
  Status followDefaultBranch(const CommandRunner& run, const std::string& name, const std::string& branch);
  void pruneEntry(const std::string& entry, std::chrono::system_clock::time_point now);

  std::string dir_;
  CommandRunner run_;
  Duration limit_;
  std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;  // one per mirror name, never removed
};

// The environment over the service's of every git command on a mirror: the
// user's global config is not read, since a job's agent can write it (a
// url.insteadOf rule would redirect the mirror's fetch, init.templateDir
// would add hooks). The system's config (/etc/gitconfig) and the environment
// (GIT_SSH_COMMAND and the like) still apply. Hooks are off on the command line.
inline const std::vector<std::string> kMirrorGitEnv = {"GIT_CONFIG_GLOBAL=/dev/null"};

// runShell as a CommandRunner, without a sandbox.
Status runShellCommand(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
                       Duration limit, const CommandScope& scope);

// Calls cache.prune() at once and then every interval on a thread of its own,
// until it is destroyed.
class MirrorPruner {
 public:
  explicit MirrorPruner(MirrorCache& cache, Duration interval = std::chrono::hours(24));

 private:
  PeriodicTask task_;
};

// A job's clone step: target from the mirror when there is a cache and that
// works, else `git clone SSHURL TARGET` in workspace, exactly as without a
// cache. Both go through run, the mirror's warning to log. The error is that
// of the plain clone.
// With a lease, the clone from the mirror borrows its objects (prepareClone).
Status cloneRepository(MirrorCache* cache, const CommandRunner& run, const LineSink& log,
                       const std::string& workspace, const std::string& sshURL, const std::string& target,
                       const std::string& defaultBranch = "", MirrorLease* lease = nullptr);

// Makes a clone that borrows a mirror's objects hold them all itself (`git
// repack -a -d`, then its objects/info/alternates removed), so that it stays
// whole after the mirror is repacked or removed: for a failed job's clone
// that is kept after its lease ends. dir is the clone's work tree; run as
// the job's other commands are.
Status dissociate(const CommandRunner& run, const std::string& dir);
