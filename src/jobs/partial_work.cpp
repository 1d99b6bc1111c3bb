#include "jobs/partial_work.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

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

Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return makeError("read " + path + ": " + errnoText(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return makeError("read " + path + ": " + errnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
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

// NUL-separated names, the empty ones left out, each counted once.
std::size_t distinctNames(std::string_view text) {
  std::set<std::string_view> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) names.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return names.size();
}

std::size_t lineCount(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if (c == '\n') n++;
  if (!text.empty() && text.back() != '\n') n++;
  return n;
}

}  // namespace

Result<std::optional<SavedWork>> savePartialWork(const PartialWork& work, const SaveCommand& run) {
  const std::string gitDir = work.repoDir + "/.git";
  if (Status s = plainDirectory(work.repoDir, "the clone " + work.repoDir); !s.ok()) return s.error();
  if (Status s = plainDirectory(gitDir, "the clone's " + gitDir); !s.ok()) return s.error();
  // A clone never has one; with it git would read another directory's configuration.
  if (exists(gitDir + "/commondir"))
    return makeError("the clone's " + gitDir + "/commondir points git at another repository; not used");
  Result<std::unique_ptr<SaveArea>> opened = SaveArea::open(gitDir);
  if (!opened.ok()) return opened.error();
  const SaveArea& area = *opened.value();

  // Relative to the clone, which is where each command runs: --git-dir keeps
  // git from looking for a repository anywhere else.
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> full = {"GIT_CONFIG_NOSYSTEM=1",
                                     "GIT_CONFIG_GLOBAL=/dev/null",
                                     "git",
                                     "--git-dir=.git",
                                     "--work-tree=.",
                                     "-c",
                                     "core.hooksPath=/dev/null"};
    full.insert(full.end(), args.begin(), args.end());
    return run(work.repoDir, "env", full);
  };
  auto report = [&](const std::string& name) -> Result<std::string> { return readWhole(area.path(name)); };

  if (Status s = git({"add", "--all"}); !s.ok()) return s.error();
  if (Status s = git({"diff", "--cached", "--name-only", "-z", "--output=" + area.relative("staged")});
      !s.ok())
    return s.error();
  Result<std::string> staged = report("staged");
  if (!staged.ok()) return staged.error();
  if (!staged->empty())
    if (Status s = git({"commit", "--quiet", "--message=" + work.message}); !s.ok()) return s.error();

  const std::vector<std::string> unpushed = {"HEAD", "--not", "--remotes=origin"};
  auto logOf = [&](std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), "log");
    args.push_back("--output=" + area.relative(name));
    args.insert(args.end(), unpushed.begin(), unpushed.end());
    return git(args);
  };
  if (Status s = logOf({"--format=%H"}, "commits"); !s.ok()) return s.error();
  Result<std::string> commits = report("commits");
  if (!commits.ok()) return commits.error();
  if (commits->empty()) return std::optional<SavedWork>();
  if (Status s = logOf({"-z", "--format=", "--name-only", "--no-renames"}, "files"); !s.ok())
    return s.error();
  Result<std::string> files = report("files");
  if (!files.ok()) return files.error();

  const std::string ref = "refs/heads/" + work.branch;
  // An empty expected value: the push creates the branch or fails, it never
  // moves one that exists.
  if (Status s = git({"push", "--force-with-lease=" + ref + ":", work.pushURL, "HEAD:" + ref}); !s.ok())
    return s.error();
  return std::optional<SavedWork>(
      SavedWork{work.branch, distinctNames(files.value()), lineCount(commits.value())});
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
