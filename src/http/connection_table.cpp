#include "http/connection_table.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using Clock = ConnectionTable::Clock;
using std::chrono::milliseconds;

constexpr auto kNoDeadline = Clock::time_point::max();

// Connections shut down to make room whose threads have not ended yet: while
// this many are ending, no more are closed, so that descriptors in use stay
// within the cap plus this margin.
constexpr std::size_t kMaxEnding = 16;

// How often at least makeRoom tells that it is still waiting.
constexpr milliseconds kWaitingTick{1000};

// How often at most the watchdog looks at the rates of slow connections.
constexpr milliseconds kRateCheckInterval{100};

// The stack of a connection thread. The deepest JSON a delivery may hold
// (10,000 levels) takes about 1.1 MiB to validate and decode in an optimised
// build (so 2 MiB, of which only the touched pages cost memory), 2.5 MiB
// under AddressSanitizer and 3.2 MiB under ThreadSanitizer; unoptimised
// builds have larger frames too.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORNA_LARGE_FRAMES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
#define VORNA_LARGE_FRAMES 1
#endif
#ifdef VORNA_LARGE_FRAMES
constexpr std::size_t kStackBytes = 8 << 20;
#else
constexpr std::size_t kStackBytes = 2 << 20;
#endif

}  // namespace

std::string peerShareKey(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return std::string(reinterpret_cast<const char*>(&v4.sin_addr), 4);
  }
  if (address.ss_family != AF_INET6) return "";
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  const char* bytes = reinterpret_cast<const char*>(v6.sin6_addr.s6_addr);
  // A listener on every interface sees IPv4 peers as ::ffff:a.b.c.d.
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return std::string(bytes + 12, 4);
  return std::string(bytes, 8) + "/64";
}

// A joinable thread with a stack of its own size (std::thread takes the
// process's default, 8 MiB).
class StackThread {
 public:
  StackThread() = default;
  ~StackThread() { join(); }
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;

  Status start(std::size_t stackBytes, std::function<void()> run) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return makeError(std::strerror(rc));
    int rc = pthread_attr_setstacksize(&attr, stackBytes);
    auto arg = std::make_unique<std::function<void()>>(std::move(run));
    if (rc == 0) rc = pthread_create(&id_, &attr, &StackThread::trampoline, arg.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return makeError(std::strerror(rc));
    arg.release();  // the thread owns it now
    started_ = true;
    return okStatus();
  }

  void join() {
    if (started_) pthread_join(id_, nullptr);
    started_ = false;
  }

 private:
  static void* trampoline(void* arg) {
    std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
    (*run)();
    return nullptr;
  }

  pthread_t id_{};
  bool started_ = false;
};

struct ConnectionTable::Entry {
  Entry(ConnectionTable& table, int fd, std::string peer, Clock::time_point since)
      : fd(fd), peer(std::move(peer)), since(since), slot(table, *this) {}
  const int fd;
  const std::string peer;
  // Guarded by the table's mutex.
  Phase phase = Phase::Head;
  Clock::time_point since;       // when the phase began
  std::size_t bytesAtStart = 0;  // slot's byte count then
  Clock::time_point deadline = kNoDeadline;
  bool expired = false;
  std::list<Entry>::iterator self;     // its place in live_ or finished_
  std::list<Entry*>::iterator queued;  // its place in idle_ or heads_, when in one
  bool inQueue = false;

  Slot slot;
  StackThread thread;
};

ConnectionTable::ConnectionTable(Limits limits) : limits_(limits), watchdog_([this] { watch(); }) {}

ConnectionTable::~ConnectionTable() {
  close();
  waitEmpty();
  {
    std::lock_guard lk(mu_);
    stopWatch_ = true;
  }
  watchCv_.notify_all();
  watchdog_.join();
}

// The connection that may be closed to make room (of `peer` only, unless
// null): the one Idle longest, then the one in Head longest, once it has been
// so long enough. Otherwise null, and agedAt is when the first would be.
ConnectionTable::Entry* ConnectionTable::candidate(const std::string* peer, Clock::time_point now,
                                                   Clock::time_point& agedAt) {
  agedAt = kNoDeadline;
  for (auto* queue : {&idle_, &heads_}) {
    const auto age = queue == &idle_ ? limits_.evictIdleAfter : limits_.evictHeadAfter;
    for (Entry* e : *queue) {
      if (peer && e->peer != *peer) continue;
      Clock::time_point aged = Slot::after(e->since, age);
      if (aged <= now) return e;
      agedAt = std::min(agedAt, aged);
      break;  // the others in this queue are younger
    }
  }
  return nullptr;
}

bool ConnectionTable::makeRoom(const std::string& peer, const std::function<void()>& waiting) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return false;
    const auto now = Clock::now();
    Clock::time_point agedAt;
    auto p = peers_.find(peer);
    const std::size_t peerHeld = p == peers_.end() ? 0 : p->second.live - p->second.ending;
    if (limits_.perPeer != 0 && peerHeld >= limits_.perPeer) {
      // A peer that holds its whole share makes room among its own, or stays out.
      if (Entry* e = candidate(&peer, now, agedAt)) {
        expire(*e);
        continue;
      }
      return false;
    }
    // Connections still ending count, but for a few: their descriptors are
    // about to be closed.
    if (limits_.connections == 0 || live_.size() - std::min(ending_, kMaxEnding) < limits_.connections)
      return true;
    agedAt = kNoDeadline;
    if (ending_ < kMaxEnding) {
      if (Entry* e = candidate(nullptr, now, agedAt)) {
        expire(*e);
        continue;
      }
    }
    roomWanted_ = true;
    roomCv_.wait_until(lk, std::min(agedAt, now + kWaitingTick));
    roomWanted_ = false;
    if (waiting) {
      lk.unlock();
      waiting();
      lk.lock();
    }
  }
}

Status ConnectionTable::start(int fd, std::string peer, Clock::time_point accepted,
                              std::function<void(Slot&)> serve) {
  std::lock_guard lk(mu_);
  if (closed_) {
    ::close(fd);
    return makeError("server closed");
  }
  Entry& entry = live_.emplace_back(*this, fd, std::move(peer), accepted);
  entry.self = std::prev(live_.end());
  entry.queued = heads_.insert(heads_.end(), &entry);
  entry.inQueue = true;
  peers_[entry.peer].live++;
  // Under the lock, so that the thread cannot end before it is stored.
  Status started = entry.thread.start(kStackBytes, [this, &entry, serve = std::move(serve)] {
    try {
      serve(entry.slot);
    } catch (...) {
      // Nothing from one connection may end the process.
    }
    finish(entry);
  });
  if (!started.ok()) {
    heads_.erase(entry.queued);
    if (--peers_[entry.peer].live == 0) peers_.erase(entry.peer);
    live_.pop_back();
    ::close(fd);
    return started;
  }
  if (Slot::after(accepted, limits_.slowStart) < nextWake_) {
    rescan_ = true;
    watchCv_.notify_all();
  }
  return okStatus();
}

void ConnectionTable::expire(Entry& e) {
  if (e.expired) return;
  ::shutdown(e.fd, SHUT_RDWR);
  e.expired = true;
  ending_++;
  peers_[e.peer].ending++;
  if (e.inQueue) (e.phase == Phase::Idle ? idle_ : heads_).erase(e.queued);
  e.inQueue = false;
}

void ConnectionTable::finish(Entry& e) {
  std::lock_guard lk(mu_);
  if (e.inQueue) (e.phase == Phase::Idle ? idle_ : heads_).erase(e.queued);
  e.inQueue = false;
  auto p = peers_.find(e.peer);
  if (e.expired) {
    ending_--;
    p->second.ending--;
  }
  if (--p->second.live == 0) peers_.erase(p);
  // Out of everyone's sight before the descriptor's number can be reused.
  ::close(e.fd);
  finished_.splice(finished_.end(), live_, e.self);
  watchCv_.notify_all();
  if (roomWanted_) roomCv_.notify_all();
}

void ConnectionTable::enter(Entry& e, Phase phase, Clock::time_point deadline) {
  if (e.inQueue) (e.phase == Phase::Idle ? idle_ : heads_).erase(e.queued);
  e.inQueue = false;
  const auto now = Clock::now();
  e.phase = phase;
  e.since = now;
  e.bytesAtStart = e.slot.bytes_.load(std::memory_order_relaxed);
  e.deadline = deadline;
  if (!e.expired && (phase == Phase::Idle || phase == Phase::Head)) {
    auto& queue = phase == Phase::Idle ? idle_ : heads_;
    e.queued = queue.insert(queue.end(), &e);
    e.inQueue = true;
    if (roomWanted_) roomCv_.notify_all();  // a candidate, once it has aged
  }
  const bool rated = phase == Phase::Body || phase == Phase::Head;
  if (deadline < nextWake_ || (rated && Slot::after(now, limits_.slowStart) < nextWake_)) {
    rescan_ = true;
    watchCv_.notify_all();
  }
}

void ConnectionTable::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (Entry& e : live_) expire(e);
  }
  roomCv_.notify_all();
}

void ConnectionTable::waitEmpty() {
  // The watchdog joins the threads that have ended.
  std::unique_lock lk(mu_);
  roomCv_.wait(lk, [&] { return live_.empty() && finished_.empty() && !reaping_; });
}

void ConnectionTable::watch() {
  std::unique_lock lk(mu_);
  while (!stopWatch_) {
    if (!finished_.empty()) {
      std::list<Entry> ended;
      ended.splice(ended.end(), finished_);
      reaping_ = true;
      lk.unlock();
      ended.clear();  // joins each thread
      lk.lock();
      reaping_ = false;
      roomCv_.notify_all();  // for waitEmpty
      continue;
    }
    const auto now = Clock::now();
    if (rescan_ || now >= nextWake_) {
      rescan_ = false;
      nextWake_ = scan(now);
    }
    auto woken = [&] { return stopWatch_ || rescan_ || !finished_.empty() || Clock::now() >= nextWake_; };
    if (nextWake_ == kNoDeadline)
      watchCv_.wait(lk, woken);
    else
      watchCv_.wait_until(lk, nextWake_, woken);
  }
}

// Shuts down the connections past their deadline or below the minimum rate;
// returns when the next one may be.
Clock::time_point ConnectionTable::scan(Clock::time_point now) {
  auto next = kNoDeadline;
  for (Entry& e : live_) {
    if (e.expired) continue;
    if (e.deadline <= now) {
      expire(e);
      continue;
    }
    next = std::min(next, e.deadline);
    if (limits_.minBytesPerSecond == 0 || (e.phase != Phase::Head && e.phase != Phase::Body)) continue;
    // At least minBytesPerSecond for every second past slowStart: the bytes so
    // far fall short at `due`.
    const std::size_t got = e.slot.bytes_.load(std::memory_order_relaxed) - e.bytesAtStart;
    const auto allowance =
        std::min<std::size_t>(got, std::size_t{1} << 40) * 1000 / limits_.minBytesPerSecond;
    const auto due = Slot::after(Slot::after(e.since, limits_.slowStart), milliseconds(allowance + 1));
    if (due <= now) {
      expire(e);
      continue;
    }
    next = std::min(next, std::max(due, now + kRateCheckInterval));
  }
  return next;
}

Clock::time_point ConnectionTable::Slot::after(Clock::time_point from, milliseconds d) {
  // A huge limit must not overflow the clock.
  if (from == kNoDeadline || d >= std::chrono::duration_cast<milliseconds>(kNoDeadline - from))
    return kNoDeadline;
  return from + d;
}

void ConnectionTable::Slot::enter(Phase phase, Clock::time_point deadline) {
  std::lock_guard lk(table_.mu_);
  table_.enter(entry_, phase, deadline);
}

void ConnectionTable::Slot::deadline(Clock::time_point deadline) {
  bool sooner;
  {
    std::lock_guard lk(table_.mu_);
    entry_.deadline = deadline;
    sooner = deadline < table_.nextWake_;
    if (sooner) table_.rescan_ = true;
  }
  if (sooner) table_.watchCv_.notify_all();
}

bool ConnectionTable::Slot::expired() {
  std::lock_guard lk(table_.mu_);
  return entry_.expired;
}
