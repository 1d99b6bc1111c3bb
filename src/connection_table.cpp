#include "connection_table.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>

namespace {

constexpr auto kNoDeadline = ConnectionTable::Clock::time_point::max();

}  // namespace

struct ConnectionTable::Entry {
  Entry(ConnectionTable& table, int fd) : fd(fd), slot(table, *this) {}
  const int fd;
  Clock::time_point deadline = kNoDeadline;  // guarded by the table's mutex, as is expired
  bool expired = false;
  Slot slot;
  std::thread thread;
  std::list<Entry>::iterator self;  // its place in the table's lists
};

ConnectionTable::ConnectionTable() : watchdog_([this] { watch(); }) {}

ConnectionTable::~ConnectionTable() {
  close();
  waitEmpty();
  {
    std::lock_guard lk(mu_);
    stopWatch_ = true;
  }
  changed_.notify_all();
  watchdog_.join();
}

Status ConnectionTable::start(int fd, std::function<void(Slot&)> serve) {
  std::lock_guard lk(mu_);
  if (closed_) {
    ::close(fd);
    return makeError("server closed");
  }
  Entry& entry = live_.emplace_back(*this, fd);
  entry.self = std::prev(live_.end());
  try {
    // Under the lock, so that the thread cannot end before it is stored.
    entry.thread = std::thread([this, &entry, serve = std::move(serve)] {
      try {
        serve(entry.slot);
      } catch (...) {
        // Nothing from one connection may end the process.
      }
      finish(entry);
    });
  } catch (const std::system_error& e) {
    live_.pop_back();
    ::close(fd);
    return makeError(e.what());
  }
  return okStatus();
}

void ConnectionTable::finish(Entry& entry) {
  std::lock_guard lk(mu_);
  // Out of the watchdog's sight before the descriptor's number can be reused.
  ::close(entry.fd);
  finished_.splice(finished_.end(), live_, entry.self);
  changed_.notify_all();
}

bool ConnectionTable::waitForRoom(std::size_t limit) {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return closed_ || limit == 0 || live_.size() < limit; });
  return !closed_;
}

void ConnectionTable::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (Entry& e : live_) {
      ::shutdown(e.fd, SHUT_RDWR);
      e.expired = true;
    }
  }
  changed_.notify_all();
}

void ConnectionTable::waitEmpty() {
  // The watchdog joins the threads that have ended.
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return live_.empty() && finished_.empty() && !reaping_; });
}

void ConnectionTable::watch() {
  std::unique_lock lk(mu_);
  while (!stopWatch_) {
    if (!finished_.empty()) {
      std::list<Entry> ended;
      ended.splice(ended.end(), finished_);
      reaping_ = true;
      lk.unlock();
      for (Entry& e : ended) e.thread.join();
      ended.clear();
      lk.lock();
      reaping_ = false;
      changed_.notify_all();
      continue;
    }
    auto now = Clock::now();
    auto next = kNoDeadline;
    for (Entry& e : live_) {
      if (e.expired) continue;
      if (e.deadline <= now) {
        ::shutdown(e.fd, SHUT_RDWR);
        e.expired = true;
      } else {
        next = std::min(next, e.deadline);
      }
    }
    nextWake_ = next;
    if (next == kNoDeadline)
      changed_.wait(lk);
    else
      changed_.wait_until(lk, next);
  }
}

void ConnectionTable::Slot::set(Clock::time_point deadline) {
  bool sooner;
  {
    std::lock_guard lk(table_.mu_);
    entry_.deadline = deadline;
    sooner = deadline < table_.nextWake_;
  }
  if (sooner) table_.changed_.notify_all();
}

void ConnectionTable::Slot::deadlineAfter(Clock::time_point from, std::chrono::milliseconds d) {
  // A huge limit must not overflow the clock.
  set(d >= std::chrono::duration_cast<std::chrono::milliseconds>(kNoDeadline - from) ? kNoDeadline
                                                                                     : from + d);
}

void ConnectionTable::Slot::deadlineIn(std::chrono::milliseconds d) {
  deadlineAfter(Clock::now(), d);
}

void ConnectionTable::Slot::noDeadline() {
  set(kNoDeadline);
}

bool ConnectionTable::Slot::expired() {
  std::lock_guard lk(table_.mu_);
  return entry_.expired;
}
