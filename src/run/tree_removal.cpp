#include "run/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/unique_fd.h"

namespace {

// Subdirectories taken from one read of a directory: a wide directory is
// read again after each batch instead of being held whole.
constexpr std::size_t kBatch = 256;

std::error_code lastError() {
  return {errno, std::generic_category()};
}

// One directory on the way down from the top.
struct Level {
  std::string name;  // in its parent; empty for the top
  dev_t dev = 0;
  ino_t ino = 0;
  UniqueFd fd;                       // closed while far above the current directory
  std::vector<std::string> pending;  // subdirectories still to remove, from the last read
  bool whole = false;                // the last read took every subdirectory it saw
};

// Gives the directory `name` in dirFd every right for its owner.
void addOwnerRightsAt(int dirFd, const char* name, const struct stat& st) {
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmodat(dirFd, name, (st.st_mode & 07777) | S_IRWXU, 0);
}

// Removes every entry of the directory but its subdirectories, and takes up
// to kBatch of those into `pending`.
std::error_code readLevel(Level& level) {
  const int copy = ::dup(level.fd.get());
  if (copy < 0) return lastError();
  ::lseek(copy, 0, SEEK_SET);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const std::error_code ec = lastError();
    ::close(copy);
    return ec;
  }
  std::error_code failed;
  level.whole = true;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(level.fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        failed = lastError();
        break;
      }
      isDir = S_ISDIR(st.st_mode);
    }
    if (isDir) {
      if (level.pending.size() < kBatch) {
        level.pending.emplace_back(name);
      } else {
        level.whole = false;
      }
    } else if (::unlinkat(level.fd.get(), e->d_name, 0) != 0 && errno != ENOENT) {
      failed = lastError();
      break;
    }
    errno = 0;
  }
  if (!failed && errno != 0) failed = lastError();
  ::closedir(dir);
  return failed;
}

// Opens the subdirectory `name` of parent as a new level, its owner's rights added.
std::error_code openLevel(const Level& parent, const std::string& name, Level& out) {
  struct stat st {};
  if (::fstatat(parent.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
  if (!S_ISDIR(st.st_mode)) {
    // Replaced since it was read: removed as what it is now.
    if (::unlinkat(parent.fd.get(), name.c_str(), 0) != 0) return lastError();
    return std::make_error_code(std::errc::not_a_directory);
  }
  addOwnerRightsAt(parent.fd.get(), name.c_str(), st);
  const int fd = ::openat(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return lastError();
  out.name = name;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.fd = UniqueFd(fd);
  return {};
}

// Opens the parent of `child` again through "..", when it was closed, and
// checks that it is still the directory that was left.
std::error_code reopenParent(const Level& child, Level& parent) {
  if (parent.fd.get() >= 0) return {};
  const int fd = ::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return lastError();
  if (st.st_dev != parent.dev || st.st_ino != parent.ino)
    return std::make_error_code(std::errc::device_or_resource_busy);
  parent.fd = std::move(owned);
  return {};
}

// Closes the descriptor of the highest level that still has one, once more
// than kRemovalOpenDirs are open.
void boundOpenLevels(std::vector<Level>& levels) {
  std::size_t open = 0;
  for (const Level& l : levels) open += l.fd.get() >= 0 ? 1 : 0;
  for (std::size_t i = 0; open > kRemovalOpenDirs && i + 1 < levels.size(); i++)
    if (levels[i].fd.get() >= 0) {
      levels[i].fd.reset();
      open--;
    }
}

}  // namespace

std::error_code removeTreeAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code() : lastError();
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 ? std::error_code() : lastError();
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  const int top = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return lastError();
  std::vector<Level> levels(1);
  levels[0].dev = st.st_dev;
  levels[0].ino = st.st_ino;
  levels[0].fd = UniqueFd(top);
  if (std::error_code ec = readLevel(levels[0])) return ec;
  while (true) {
    Level& current = levels.back();
    if (!current.pending.empty()) {
      const std::string name = std::move(current.pending.back());
      current.pending.pop_back();
      Level child;
      std::error_code ec = openLevel(current, name, child);
      if (ec == std::errc::not_a_directory) continue;
      if (ec) return ec;
      levels.push_back(std::move(child));
      boundOpenLevels(levels);
      if (std::error_code read = readLevel(levels.back())) return read;
      continue;
    }
    // Nothing pending: read again when the last batch left some out.
    if (!current.whole) {
      if (std::error_code read = readLevel(current)) return read;
      continue;
    }
    if (levels.size() == 1) break;
    Level& parent = levels[levels.size() - 2];
    if (std::error_code ec = reopenParent(current, parent)) return ec;
    const std::string name = current.name;
    levels.pop_back();
    if (::unlinkat(levels.back().fd.get(), name.c_str(), AT_REMOVEDIR) != 0) return lastError();
  }
  levels.clear();
  return ::rmdir(path.c_str()) == 0 ? std::error_code() : lastError();
}
