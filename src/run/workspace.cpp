#include "run/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "run/tree_removal.h"

namespace fs = std::filesystem;

namespace {

// The workspaces jobs of this process use, and those being removed to make
// room: the pruning of one job never takes another's.
std::mutex inUseMu;
std::set<std::string> inUse;

constexpr std::string_view kPrefix = "vorna-";

bool isWorkspaceName(const std::string& name) {
  return name.size() > kPrefix.size() && name.compare(0, kPrefix.size(), kPrefix) == 0 &&
         name.find_first_not_of("0123456789", kPrefix.size()) == std::string::npos;
}

std::string reasonOf(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? errnoText(ec.value())
             : ec.message();
}

void removeTree(const std::string& path, const LineSink& log, const std::string& done) {
  if (std::error_code ec = removeOwnTree(path)) {
    log("[workspace] could not remove " + path + ": " + reasonOf(ec));
  } else if (!done.empty()) {
    log(done);
  }
}

struct Kept {
  std::string path;
  timespec changed{};
};

bool newerFirst(const Kept& a, const Kept& b) {
  if (a.changed.tv_sec != b.changed.tv_sec) return a.changed.tv_sec > b.changed.tv_sec;
  if (a.changed.tv_nsec != b.changed.tv_nsec) return a.changed.tv_nsec > b.changed.tv_nsec;
  return a.path > b.path;
}

// The workspaces under root that no job of ours uses, newest first: those kept
// after failures, and any a removal could not take.
std::vector<Kept> keptUnder(const std::string& root) {
  std::vector<Kept> found;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isWorkspaceName(name)) continue;
    const std::string path = (fs::path(root) / name).string();
    struct stat st {};
    // Only our own directories: a shared root such as /tmp may hold others' of the same name.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (inUse.contains(path)) continue;
    found.push_back({path, st.st_mtim});
  }
  std::sort(found.begin(), found.end(), newerFirst);
  return found;
}

}  // namespace

std::error_code removeOwnTree(const std::string& path) {
  return removeTreeAt(path);
}

Result<Workspace> Workspace::create(const std::string& root) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> dist;
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string path = (fs::path(root) / (std::string(kPrefix) + std::to_string(dist(rng)))).string();
    // Listed as it is made: a pruning meanwhile must not take it for a kept one.
    std::lock_guard<std::mutex> lock(inUseMu);
    if (::mkdir(path.c_str(), 0700) == 0) {
      inUse.insert(path);
      return Workspace(root, path);
    }
    if (errno != EEXIST) return makeError("mkdir " + path + ": " + errnoText(errno));
  }
  return makeError("mkdirtemp " + root + "/vorna-*: file already exists");
}

void removeLeftHomes(const std::string& root, const LineSink& log) {
  std::vector<Kept> left;
  {
    std::lock_guard<std::mutex> lock(inUseMu);
    left = keptUnder(root);
  }
  for (const Kept& ws : left) {
    const std::string home = ws.path + "/home";
    struct stat st {};
    if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    removeTree(home, log,
               "[workspace] removed the agent's home left in " + ws.path + " by a job that did not end");
  }
}

Workspace::Workspace(std::string root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}

Workspace::Workspace(Workspace&& other) noexcept
    : root_(std::move(other.root_)), path_(std::exchange(other.path_, std::string())) {}

Workspace::~Workspace() {
  release();
}

void Workspace::release() {
  if (path_.empty()) return;
  std::lock_guard<std::mutex> lock(inUseMu);
  inUse.erase(path_);
}

void Workspace::remove(const LineSink& log) {
  removeTree(path_, log, "");
}

void Workspace::keep(int newest, const LineSink& log) {
  if (newest <= 0) {
    remove(log);
    return;
  }
  // The time it was kept, exactly: the clock of file times is too coarse to
  // order two jobs that fail at once, and the agent may have set another.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec times[2] = {now, now};
  ::utimensat(AT_FDCWD, path_.c_str(), times, AT_SYMLINK_NOFOLLOW);
  log("[workspace] preserved at " + path_);

  std::vector<std::string> surplus;
  {
    std::lock_guard<std::mutex> lock(inUseMu);
    inUse.erase(path_);
    std::vector<Kept> kept = keptUnder(root_);
    for (size_t i = static_cast<size_t>(newest); i < kept.size(); i++) {
      surplus.push_back(kept[i].path);
      inUse.insert(kept[i].path);  // being removed: no other pruning takes it too
    }
  }
  path_.clear();
  const std::string count = std::to_string(newest);
  for (const std::string& path : surplus) {
    removeTree(path, log,
               "[workspace] removed " + path + " to keep the " + count + " newest failed workspace" +
                   (newest == 1 ? "" : "s"));
    std::lock_guard<std::mutex> lock(inUseMu);
    inUse.erase(path);
  }
}
