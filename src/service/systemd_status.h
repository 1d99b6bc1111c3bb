// What `systemctl status vorna-bot` shows on its Status: line: the jobs
// running and waiting, "2 running, 3 waiting", sent to systemd as STATUS=
// through sd_notify whenever it changes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "jobs/job_queue.h"
#include "jobs/workers.h"

// "2 running, 3 waiting".
std::string jobsStatusText(std::size_t running, std::size_t waiting);

// An observer of the workers that counts the running jobs; a thread of its
// own reads the queue once a second, and at once when a job starts or ends,
// and sends STATUS= when the text changed (the first time when a job waits
// or runs: before that nothing is sent). Without NOTIFY_SOCKET (not
// started by systemd) it starts no thread and sends nothing. The queue must
// outlive it; it must outlive the workers it observes.
class SystemdStatus final : public JobObserver {
 public:
  explicit SystemdStatus(JobQueue& queue);
  ~SystemdStatus() override;
  SystemdStatus(const SystemdStatus&) = delete;
  SystemdStatus& operator=(const SystemdStatus&) = delete;

  void jobStarted(const Job& job) override;
  void jobFinished(const Job& job, const JobOutcome& outcome) override;

 private:
  void loop();

  JobQueue& queue_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::size_t running_ = 0;
  bool changed_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is set
};
