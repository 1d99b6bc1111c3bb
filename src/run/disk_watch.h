// The disk as jobs share it with the service: the free space of the file
// systems that hold the workspaces and the journal, and each running job's
// workspace, looked at every few seconds on a thread of its own. A job whose
// workspace grows past its bound (VORNA_JOB_DISK), or the job that grew most
// while the free space is below the reserve (VORNA_DISK_RESERVE), is told to
// end, as at its time limit; while the space is short no new job starts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

struct DiskBounds {
  std::uint64_t jobBytes = 0;  // one workspace at most; 0: no bound
  // The free space kept: the smaller of the two that are set; both 0: none.
  std::uint64_t reserveBytes = 0;
  double reservePercent = 0;
  std::vector<std::string> fileSystems;  // a directory on each file system watched
  Duration every = std::chrono::seconds(2);
};

// The bytes the files under path take on disk (st_blocks), symbolic links not
// followed, other file systems not entered. What cannot be read is left out.
std::uint64_t diskUsage(const std::string& path);

class DiskWatch {
 public:
  // One running job's workspace, while its agent runs.
  struct Watched {
    std::string workspace;
    std::uint64_t startBytes = 0;
    std::atomic<bool> endNow{false};
    // Once endNow: the job's failure, and which bound ("job_disk", "disk_reserve").
    std::mutex mu;
    std::string failure;
    std::string limit;
  };

  // Starts the thread when there is a bound to keep. `log` gets its lines.
  DiskWatch(DiskBounds bounds, LineSink log);
  ~DiskWatch();
  DiskWatch(const DiskWatch&) = delete;
  DiskWatch& operator=(const DiskWatch&) = delete;

  bool active() const { return thread_.joinable(); }

  // Watches the workspace until unwatch.
  std::shared_ptr<Watched> watch(const std::string& workspace);
  void unwatch(const std::shared_ptr<Watched>& watched);

  // The free space of a watched file system is below its reserve.
  bool spaceShort() const { return spaceShort_.load(); }
  // Looks again now (a test's clock; the thread does it every `every`).
  void check();

 private:
  void loop();
  std::uint64_t reserveOf(std::uint64_t total) const;

  DiskBounds bounds_;
  LineSink log_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Watched>> jobs_;
  std::atomic<bool> spaceShort_{false};
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};
