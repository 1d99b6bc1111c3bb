// A stop of one job asked for on Gitea (the stop command): shared by the
// queue's claim on the job, the worker that runs it and whoever asks. The
// job's own commands (clone, checkout, the agent) run in its steps' set: a
// stop sends them SIGTERM, lets none start after, and sends SIGKILL to what
// still runs once the grace is over. The job itself looks for the stop
// between its steps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/log.h"
#include "run/child.h"

class JobStop {
 public:
  static constexpr Duration kGrace = std::chrono::seconds(10);

  // The job's number in the journal (0 without one), and when it was taken.
  explicit JobStop(std::int64_t jobId = 0, std::chrono::steady_clock::time_point started = {});
  // Waits for the grace's timer, which the end of the job cuts short.
  ~JobStop();
  JobStop(const JobStop&) = delete;
  JobStop& operator=(const JobStop&) = delete;

  // Asks the job to stop, as `by` (a login) asked. False when it was asked
  // before or the job is over: nothing more happens then.
  bool request(const std::string& by, Duration grace = kGrace);
  bool requested() const;
  // Who asked; empty while nobody did.
  std::string by() const;

  // Where the job's steps run.
  ChildSet& steps() { return steps_; }

  // The job is over: nothing is left for the grace's SIGKILL.
  void ended();

  std::int64_t jobId() const { return jobId_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  const std::int64_t jobId_;
  const std::chrono::steady_clock::time_point started_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  bool requested_ = false;
  bool ended_ = false;
  std::string by_;
  ChildSet steps_;
  std::jthread timer_;  // last: joined before the members above go
};
