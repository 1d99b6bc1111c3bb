#include "base/log_writer.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken log descriptor
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

size_t sizeOf(std::initializer_list<std::string_view> lines) {
  size_t n = 0;
  for (auto l : lines) n += l.size();
  return n;
}

}  // namespace

std::string formatLogLine(std::string_view message) {
  // localtime_r takes glibc's time zone lock: each thread formats the header
  // once a second rather than once a line.
  thread_local std::time_t cachedAt = -1;
  thread_local char cached[32];
  thread_local size_t cachedLen = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    localtime_r(&now, &tm);
    cachedLen = std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &tm);
    cachedAt = now;
  }
  std::string line;
  line.reserve(cachedLen + message.size() + 1);
  line.append(cached, cachedLen);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

LogWriter::LogWriter(int fd, size_t capacity) : fd_(fd), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
  stop();
}

bool LogWriter::submit(std::initializer_list<std::string_view> lines) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) {
    for (auto l : lines) writeAll(fd_, l);
    return true;
  }
  if (!pending_.empty() && pending_.size() + sizeOf(lines) > capacity_) {
    dropped_ += lines.size();
    droppedTotal_ += lines.size();
    return false;
  }
  for (auto l : lines) pending_ += l;
  submitted_++;
  // One wake per batch: while the writer is busy, lines just gather.
  if (idle_) {
    idle_ = false;
    wake_.notify_one();
  }
  return true;
}

void LogWriter::appendDropNote() {
  if (dropped_ == 0) return;
  pending_ += formatLogLine("[log] " + std::to_string(dropped_) + " log lines dropped");
  dropped_ = 0;
}

void LogWriter::submitAndWait(std::initializer_list<std::string_view> lines) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_) {
    for (auto l : lines) writeAll(fd_, l);
    return;
  }
  appendDropNote();
  for (auto l : lines) pending_ += l;
  const std::uint64_t mine = ++submitted_;
  idle_ = false;
  wake_.notify_one();
  written_.wait(lock, [&] { return done_ >= mine || stopped_; });
}

void LogWriter::flush() {
  std::unique_lock<std::mutex> lock(mu_);
  const std::uint64_t upTo = submitted_;
  written_.wait(lock, [&] { return done_ >= upTo || stopped_; });
}

void LogWriter::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    wake_.notify_one();
  }
  thread_.join();
}

std::uint64_t LogWriter::droppedTotal() {
  std::lock_guard<std::mutex> lock(mu_);
  return droppedTotal_;
}

void LogWriter::run() {
  std::string batch;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (pending_.empty() && dropped_ == 0 && !stopping_) {
      idle_ = true;
      wake_.wait(lock);
    }
    idle_ = false;
    // Dropped lines came after everything buffered: their count goes last.
    appendDropNote();
    if (pending_.empty()) break;  // stopping, and all is written
    batch.clear();
    batch.swap(pending_);
    const std::uint64_t taken = submitted_;
    lock.unlock();
    writeAll(fd_, batch);
    lock.lock();
    done_ = taken;
    written_.notify_all();
  }
  // Later lines are written by their own threads, under the lock.
  stopped_ = true;
  written_.notify_all();
}
