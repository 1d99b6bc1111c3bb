/*
 * Measures how much disk space jobs' workspaces take and how much is free, and tells a job to end
 * when a bound is broken. A thread runs check() at intervals over a copy of the job list, and
 * check() reports through each job's endNow flag and the texts beside it. The job list and the
 * stop flag share one mutex, which is not held during the slow directory walks.
 */
#include "run/disk_watch.h"

#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>

#include "base/text.h"

namespace {

// nftw's callback has no context of its own.
thread_local std::uint64_t tallied = 0;

int tally(const char*, const struct stat* st, int kind, FTW*) {
  // For FTW_NS the stat failed and st holds nothing usable. st_blocks counts 512-byte units
  // whatever the file system's block size, so 8 blocks are 4096 bytes.
  if (kind != FTW_NS) tallied += static_cast<std::uint64_t>(st->st_blocks) * 512;
  return 0;
}

}  // namespace

std::uint64_t diskUsage(const std::string& path) {
  // The tally outlives a call, so a second walk on the same thread would add to the first.
  tallied = 0;
  // At most 16 directories open, whatever the depth.
  ::nftw(path.c_str(), tally, 16, FTW_PHYS | FTW_MOUNT);
  return tallied;
}

DiskWatch::DiskWatch(DiskBounds bounds, LineSink log) : bounds_(std::move(bounds)), log_(std::move(log)) {
  const bool reserve =
      (bounds_.reserveBytes > 0 || bounds_.reservePercent > 0) && !bounds_.fileSystems.empty();
  if (reserve || bounds_.jobBytes > 0) thread_ = std::thread([this] { loop(); });
}

DiskWatch::~DiskWatch() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, so that loop() cannot miss the wake-up between testing stop_ and going
    // to sleep.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<DiskWatch::Watched> DiskWatch::watch(const std::string& workspace) {
  auto w = std::make_shared<Watched>();
  w->workspace = workspace;
  // Walked before the lock is taken: a large workspace would otherwise hold up check() and
  // unwatch().
  w->startBytes = active() ? diskUsage(workspace) : 0;
  std::lock_guard lock(mu_);
  jobs_.push_back(w);
  return w;
}

void DiskWatch::unwatch(const std::shared_ptr<Watched>& watched) {
  std::lock_guard lock(mu_);
  jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), watched), jobs_.end());
}

std::uint64_t DiskWatch::reserveOf(std::uint64_t total) const {
  std::uint64_t reserve = 0;
  if (bounds_.reserveBytes > 0) reserve = bounds_.reserveBytes;
  if (bounds_.reservePercent > 0) {
    // With 10 GB and 5 percent set, a 100 GB disk keeps 5 GB and a 1000 GB disk keeps 10 GB.
    const auto share = static_cast<std::uint64_t>(static_cast<double>(total) * bounds_.reservePercent / 100);
    reserve = reserve > 0 ? std::min(reserve, share) : share;
  }
  return reserve;
}

void DiskWatch::check() {
  std::vector<std::shared_ptr<Watched>> jobs;
  {
    std::lock_guard lock(mu_);
    jobs = jobs_;
  }
  // The free space first: it decides whether the jobs' sizes matter at all.
  bool isShort = false;
  std::string shortOn;
  if (bounds_.reserveBytes > 0 || bounds_.reservePercent > 0)
    for (const std::string& dir : bounds_.fileSystems) {
      struct statvfs fs {};
      if (::statvfs(dir.c_str(), &fs) != 0) continue;
      const std::uint64_t total = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
      const std::uint64_t avail = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
      if (avail < reserveOf(total)) {
        isShort = true;
        shortOn = dir;
      }
    }
  // The exchange yields the previous state, so a line is logged only when the state changes.
  const bool wasShort = spaceShort_.exchange(isShort);
  if (isShort && !wasShort && log_)
    log_("warning: [disk] the free space of " + shortOn +
         " is below its reserve (VORNA_DISK_RESERVE): no new job starts until there is room again");
  if (!isShort && wasShort && log_) log_("[disk] the free space is back above its reserve: jobs start again");
  if (bounds_.jobBytes == 0 && !isShort) return;

  std::shared_ptr<Watched> grewMost;
  std::uint64_t most = 0, mostSize = 0;
  bool ending = false;  // a job told to end for the reserve is still on its way out
  for (const auto& w : jobs) {
    if (w->endNow.load()) {
      std::lock_guard lock(w->mu);
      ending = ending || w->limit == "disk_reserve";
      continue;
    }
    const std::uint64_t size = diskUsage(w->workspace);
    if (bounds_.jobBytes > 0 && size > bounds_.jobBytes) {
      std::lock_guard lock(w->mu);
      w->failure = "the workspace grew past VORNA_JOB_DISK (" + byteText(size) + ")";
      w->limit = "job_disk";
      // Set after the texts and with w->mu held: whoever sees the flag and then takes the mutex
      // finds them complete.
      w->endNow = true;
      continue;
    }
    // Unsigned, so a workspace that shrank must count as 0 rather than wrap to a huge growth.
    const std::uint64_t grew = size > w->startBytes ? size - w->startBytes : 0;
    // One that did not grow is not what fills the disk.
    if (grew > most) {
      grewMost = w;
      most = grew;
      mostSize = size;
    }
  }
  // One job at a time: what it frees may be enough.
  if (isShort && grewMost && !ending) {
    std::lock_guard lock(grewMost->mu);
    grewMost->failure = "the workspace filled the disk (" + byteText(mostSize) + ")";
    grewMost->limit = "disk_reserve";
    grewMost->endNow = true;
  }
}

void DiskWatch::loop() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, bounds_.every, [this] { return stop_; })) {
    // check() locks mu_ itself, and the mutex is not recursive.
    lock.unlock();
    check();
    lock.lock();
  }
}
