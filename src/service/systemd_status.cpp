#include "service/systemd_status.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdlib>

std::string jobsStatusText(std::size_t running, std::size_t waiting) {
  return std::to_string(running) + " running, " + std::to_string(waiting) + " waiting";
}

SystemdStatus::SystemdStatus(JobQueue& queue) : queue_(queue) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket && *socket) thread_ = std::thread([this] { loop(); });
}

SystemdStatus::~SystemdStatus() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SystemdStatus::jobStarted(const Job&) {
  {
    std::lock_guard lock(mu_);
    running_++;
    changed_ = true;
  }
  wake_.notify_all();
}

void SystemdStatus::jobFinished(const Job&, const JobOutcome&) {
  {
    std::lock_guard lock(mu_);
    running_--;
    changed_ = true;
  }
  wake_.notify_all();
}

void SystemdStatus::loop() {
  // Until the first job comes the unit shows no status line: an idle service
  // says nothing, so that READY=1 stays the first and only word at start-up.
  std::string sent = jobsStatusText(0, 0);
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const std::size_t running = running_;
    changed_ = false;
    lock.unlock();
    // Deliveries change the queue without a word to us: it is read each time.
    const std::string text = jobsStatusText(running, queue_.waiting());
    // A lost status is harmless: the next change sends it again.
    if (text != sent && sd_notify(0, ("STATUS=" + text).c_str()) >= 0) sent = text;
    lock.lock();
    wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_ || changed_; });
  }
}
