#include "jobs/partial_work.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <unordered_set>

#include "base/text.h"
#include "jobs/prompt.h"

namespace fs = std::filesystem;

namespace {

// The only configuration the commands read. Hooks and the file system
// monitor off, no signing, no background maintenance, and SSH the only
// transport (the delivery's ssh_url is an SSH URL).
constexpr std::string_view kOwnConfig =
    "[core]\n"
    "\trepositoryformatversion = 0\n"
    "\tbare = false\n"
    "\tlogAllRefUpdates = true\n"
    "\thooksPath = /dev/null\n"
    "\tfsmonitor = false\n"
    "[user]\n"
    "\tname = Vorna\n"
    "\temail = {email}\n"
    "[commit]\n"
    "\tgpgSign = false\n"
    "[gc]\n"
    "\tauto = 0\n"
    "[maintenance]\n"
    "\tauto = false\n"
    "[protocol]\n"
    "\tallow = never\n"
    "[protocol \"ssh\"]\n"
    "\tallow = always\n";

std::string ownConfig() {
  std::string text(kOwnConfig);
  const std::string_view slot = "{email}";
  text.replace(text.find(slot), slot.size(), kBotEmail);
  return text;
}

// Fails unless path is a directory itself, not a symbolic link to one.
Status plainDirectory(const std::string& path, const std::string& what) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return makeError(what + ": " + errnoText(errno));
  if (S_ISLNK(st.st_mode)) return makeError(what + " is a symbolic link; not used");
  if (!S_ISDIR(st.st_mode)) return makeError(what + " is not a directory; not used");
  return okStatus();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Error overTime(Duration limit) {
  return makeError("the save took longer than its " + formatDuration(limit) + "; its commands were ended");
}

Status writeNewFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return makeError("create " + path + ": " + errnoText(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return makeError("write " + path + ": " + errnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return makeError("write " + path + ": " + errnoText(errno));
  return okStatus();
}

// For as long as it lives: a directory of the service's own inside the
// clone's .git (where the commands write what they report), and the clone's
// .git/config moved into it with the service's configuration in its place.
// The end puts the agent's configuration back and removes the directory; a
// failure there only leaves the service's configuration in a workspace.
class SaveArea {
 public:
  static Result<std::unique_ptr<SaveArea>> open(const std::string& gitDir) {
    std::string pattern = gitDir + "/vorna-save-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      return makeError("mkdtemp " + pattern + ": " + errnoText(errno));
    std::unique_ptr<SaveArea> area(new SaveArea(gitDir, pattern));
    if (Status moved = area->replaceConfig(); !moved.ok()) return moved.error();
    return area;
  }
  ~SaveArea() {
    if (installed_) {
      ::unlink(config().c_str());
      if (movedAside_) (void)::rename(aside().c_str(), config().c_str());
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  SaveArea(const SaveArea&) = delete;
  SaveArea& operator=(const SaveArea&) = delete;

  // The area's path as the commands, which run in the clone, name it.
  std::string relative(const std::string& name) const {
    return ".git/" + fs::path(dir_).filename().string() + "/" + name;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  SaveArea(std::string gitDir, std::string dir) : gitDir_(std::move(gitDir)), dir_(std::move(dir)) {}
  std::string config() const { return gitDir_ + "/config"; }
  std::string aside() const { return dir_ + "/agent-config"; }

  Status replaceConfig() {
    const std::string own = dir_ + "/config";
    if (Status written = writeNewFile(own, ownConfig()); !written.ok()) return written;
    // Whatever is there (a file, a folder, a link) is renamed, never followed.
    if (::rename(config().c_str(), aside().c_str()) == 0) {
      movedAside_ = true;
    } else if (errno != ENOENT) {
      return makeError("move " + config() + " aside: " + errnoText(errno));
    }
    if (::rename(own.c_str(), config().c_str()) != 0) {
      Error failed = makeError("put the service's " + config() + " in place: " + errnoText(errno));
      if (movedAside_) (void)::rename(aside().c_str(), config().c_str());
      movedAside_ = false;
      return failed;
    }
    installed_ = true;
    return okStatus();
  }

  std::string gitDir_;
  std::string dir_;
  bool movedAside_ = false;
  bool installed_ = false;
};

// Calls piece() with the file's content a piece at a time.
Status readInPieces(const std::string& path, const std::function<void(std::string_view)>& piece) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return makeError("read " + path + ": " + errnoText(errno));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return makeError("read " + path + ": " + errnoText(err));
    }
    if (n == 0) break;
    piece(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return okStatus();
}

// Separated names (NUL or line feed), the empty ones left out, each counted
// once by a hash of it: what is held is 8 bytes a name, not the name.
class NameCount {
 public:
  explicit NameCount(char separator) : separator_(separator) {}
  void feed(std::string_view piece) {
    for (char c : piece) {
      if (c == separator_) {
        end();
      } else {
        hash_ = (hash_ ^ static_cast<unsigned char>(c)) * 1099511628211ull;  // FNV-1a
        length_++;
      }
    }
  }
  std::size_t distinct() {
    end();
    return seen_.size();
  }
  std::size_t all() {
    end();
    return all_;
  }

 private:
  void end() {
    if (length_ == 0) return;
    seen_.insert(hash_ ^ length_);
    all_++;
    hash_ = kBasis;
    length_ = 0;
  }
  static constexpr std::uint64_t kBasis = 14695981039346656037ull;
  char separator_;
  std::uint64_t hash_ = kBasis;
  std::uint64_t length_ = 0;
  std::size_t all_ = 0;
  std::unordered_set<std::uint64_t> seen_;
};

// Anything in the .git directory but files, directories and symbolic links
// (a FIFO would hold the git that opens it); the first one, relative to .git.
thread_local std::string specialFound;
thread_local std::size_t gitDirPrefix = 0;

int noteSpecial(const char* path, const struct stat* st, int kind, FTW*) {
  if (kind == FTW_NS || kind == FTW_DNR) {
    specialFound = std::string(path + std::min(gitDirPrefix, std::strlen(path))) + " (unreadable)";
    return 1;
  }
  if (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) return 0;
  specialFound = path + std::min(gitDirPrefix, std::strlen(path));
  return 1;
}

Status onlyPlainFilesIn(const std::string& gitDir) {
  struct stat index {};
  if (::lstat((gitDir + "/index").c_str(), &index) == 0 && !S_ISREG(index.st_mode))
    return makeError("the clone's " + gitDir + "/index is not a regular file; not used");
  specialFound.clear();
  gitDirPrefix = gitDir.size() + 1;
  const int walked = ::nftw(gitDir.c_str(), noteSpecial, 16, FTW_PHYS | FTW_MOUNT);
  if (walked == 1)
    return makeError("the clone's " + gitDir + " holds " + quote(specialFound) +
                     ", which is not a file, a directory or a symbolic link; not used");
  if (walked != 0) return makeError("the clone's " + gitDir + " could not be walked: " + errnoText(errno));
  return okStatus();
}

}  // namespace

Result<std::optional<SavedWork>> savePartialWork(const PartialWork& work, const SaveCommand& run) {
  const std::string gitDir = work.repoDir + "/.git";
  if (Status s = plainDirectory(work.repoDir, "the clone " + work.repoDir); !s.ok()) return s.error();
  if (Status s = plainDirectory(gitDir, "the clone's " + gitDir); !s.ok()) return s.error();
  // A clone never has one; with it git would read another directory's configuration.
  if (exists(gitDir + "/commondir"))
    return makeError("the clone's " + gitDir + "/commondir points git at another repository; not used");
  if (Status s = onlyPlainFilesIn(gitDir); !s.ok()) return s.error();
  const auto deadline = std::chrono::steady_clock::now() + work.limit;
  Result<std::unique_ptr<SaveArea>> opened = SaveArea::open(gitDir);
  if (!opened.ok()) return opened.error();
  const SaveArea& area = *opened.value();

  // Relative to the clone, which is where each command runs: --git-dir keeps
  // git from looking for a repository anywhere else.
  // Every command within what is left of the save's time.
  auto timed = [&](const std::vector<std::string>& args) -> Status {
    std::vector<std::string> full = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
    full.insert(full.end(), args.begin(), args.end());
    const Duration left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return overTime(work.limit);
    Status ran = run(work.repoDir, "env", full, left);
    if (!ran.ok() && std::chrono::steady_clock::now() >= deadline) return overTime(work.limit);
    return ran;
  };
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> full = {"git", "--git-dir=.git", "--work-tree=.", "-c",
                                     "core.hooksPath=/dev/null"};
    full.insert(full.end(), args.begin(), args.end());
    return timed(full);
  };

  if (Status s = git({"add", "--all"}); !s.ok()) return s.error();
  if (Status s = git({"diff", "--cached", "--name-only", "-z", "--output=" + area.relative("staged")});
      !s.ok())
    return s.error();
  // Only whether there is anything: the list itself may be long.
  struct stat staged {};
  if (::lstat(area.path("staged").c_str(), &staged) != 0)
    return makeError("read " + area.path("staged") + ": " + errnoText(errno));
  if (staged.st_size > 0)
    if (Status s = git({"commit", "--quiet", "--message=" + work.message}); !s.ok()) return s.error();

  const std::vector<std::string> unpushed = {"HEAD", "--not", "--remotes=origin"};
  auto logOf = [&](std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), "log");
    args.push_back("--output=" + area.relative(name));
    args.insert(args.end(), unpushed.begin(), unpushed.end());
    return git(args);
  };
  if (Status s = logOf({"--format=%H"}, "commits"); !s.ok()) return s.error();
  NameCount commits('\n');
  if (Status s = readInPieces(area.path("commits"), [&](std::string_view p) { commits.feed(p); }); !s.ok())
    return s.error();
  const std::size_t commitCount = commits.all();
  if (commitCount == 0) return std::optional<SavedWork>();
  if (Status s = logOf({"-z", "--format=", "--name-only", "--no-renames"}, "files"); !s.ok())
    return s.error();
  NameCount files('\0');
  if (Status s = readInPieces(area.path("files"), [&](std::string_view p) { files.feed(p); }); !s.ok())
    return s.error();
  if (work.maxNewBytes > 0) {
    // What the push would send, as the objects take on disk.
    std::vector<std::string> usage = {"sh",
                                      "-c",
                                      "exec \"$@\" >\"$0\"",
                                      area.relative("new-bytes"),
                                      "git",
                                      "--git-dir=.git",
                                      "-c",
                                      "core.hooksPath=/dev/null",
                                      "rev-list",
                                      "--disk-usage",
                                      "--objects"};
    usage.insert(usage.end(), unpushed.begin(), unpushed.end());
    if (Status s = timed(usage); !s.ok()) return s.error();
    std::string text;
    if (Status s = readInPieces(area.path("new-bytes"),
                                [&](std::string_view p) {
                                  if (text.size() < 64) text.append(p.substr(0, 64));
                                });
        !s.ok())
      return s.error();
    std::uint64_t bytes = 0;
    std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (bytes > work.maxNewBytes)
      return makeError("its new objects take " + byteText(bytes) + ", more than VORNA_SAVE_MAX (" +
                       byteText(work.maxNewBytes) + "); not pushed");
  }

  const std::string ref = "refs/heads/" + work.branch;
  // An empty expected value: the push creates the branch or fails, it never
  // moves one that exists.
  if (Status s = git({"push", "--force-with-lease=" + ref + ":", work.pushURL, "HEAD:" + ref}); !s.ok())
    return s.error();
  return std::optional<SavedWork>(SavedWork{work.branch, files.distinct(), commitCount});
}

std::string wipBranchName(std::int64_t number, std::string_view jobId) {
  return "vorna/wip/" + std::to_string(number) + "-" + std::string(jobId);
}

std::string wipCommitMessage(std::string_view fullName, std::int64_t number) {
  return "vorna: unfinished work on " + std::string(fullName) + "#" + std::to_string(number) +
         " at the time limit";
}

std::string savedWorkText(const SavedWork& saved) {
  auto counted = [](std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  return "unfinished work pushed to " + escapeControls(saved.branch) + ": " +
         counted(saved.files, "file changed", "files changed") + ", " +
         counted(saved.commits, "commit", "commits");
}
