// The live connections of one server: for each, its socket, what it is doing
// since when, its deadline, and the thread that serves it. The table owns
// those threads: closing it ends every connection, and it waits for their
// threads before it goes.
//
// A watchdog thread shuts a connection's socket down when its deadline passes
// or when it sends its head or body slower than the minimum rate, which ends
// a blocked synchronous read or write; socket time-outs (SO_RCVTIMEO) do not
// work with Asio's blocking operations, which wait again after EAGAIN. When
// every slot is taken, a new connection makes room by the same means: it
// closes the connection idle longest on keep-alive, then the one whose request
// head has been incomplete longest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

struct sockaddr_storage;

// Whom a connection's share of the server counts against (the `peer` of
// makeRoom and start): its IPv4 address (also when mapped into IPv6), or the
// /64 network of its IPv6 address, since one host commonly holds a whole /64.
std::string peerShareKey(const sockaddr_storage& address);

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  class Slot;

  // What a connection is doing. Only Idle and Head connections may be closed
  // to make room; the minimum rate applies to Head and Body.
  enum class Phase {
    Head,  // reading a request head (from the accept for the first request)
    Idle,  // waiting on keep-alive for the next request
    Body,  // reading a request body
    Busy,  // answering: the handler runs, the answer is written, or the connection closes
  };

  struct Limits {
    std::size_t connections = 0;                  // served at once; 0: no limit
    std::size_t perPeer = 0;                      // served at once from one peer; 0: no limit
    std::chrono::milliseconds evictIdleAfter{0};  // how long Idle before it may be closed to make room
    std::chrono::milliseconds evictHeadAfter{0};  // how long Head before it may be closed to make room
    std::size_t minBytesPerSecond = 0;            // 0: no minimum rate
    std::chrono::milliseconds slowStart{0};       // how long into a head or body before the rate applies
  };

  explicit ConnectionTable(Limits limits);
  ~ConnectionTable();  // closes the table and waits for every connection's thread
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Makes room for one more connection from `peer` (an address key): while
  // the table or the peer's share is full, closes the best candidate once it
  // has been Idle or Head long enough, and waits for one while the table is
  // full. False when the connection is to be refused: the peer's share is
  // full and none of its connections may be closed yet, or the table is closed.
  // While it waits, it calls `waiting` at least once a second.
  bool makeRoom(const std::string& peer, const std::function<void()>& waiting = {});

  // Serves the connection on a thread of its own, in phase Head since
  // `accepted`; the table closes fd once serve has returned. When no thread
  // can be started, fd is closed and the error says why.
  Status start(int fd, std::string peer, Clock::time_point accepted, std::function<void(Slot&)> serve);

  // Refuses new connections and shuts every served one down, which ends its
  // blocked reads and writes.
  void close();

  // Waits until every connection's thread has ended.
  void waitEmpty();

 private:
  struct Entry;
  struct PeerCount {
    std::size_t live = 0;
    std::size_t ending = 0;  // shut down, their threads not yet ended
  };
  void watch();
  Clock::time_point scan(Clock::time_point now);
  void finish(Entry& entry);
  void expire(Entry& entry);
  Entry* candidate(const std::string* peer, Clock::time_point now, Clock::time_point& agedAt);
  void enter(Entry& entry, Phase phase, Clock::time_point deadline);

  const Limits limits_;
  std::mutex mu_;
  std::condition_variable watchCv_;  // for the watchdog: a deadline came sooner, a thread ended, or stop
  std::condition_variable roomCv_;   // for makeRoom: a connection ended or may now be closed
  std::list<Entry> live_;
  std::list<Entry> finished_;       // threads that have ended, to be joined
  std::list<Entry*> idle_, heads_;  // connections in phase Idle and Head, longest in it first
  std::map<std::string, PeerCount> peers_;
  std::size_t ending_ = 0;
  Clock::time_point nextWake_ = Clock::time_point::max();  // the watchdog's next look at the deadlines
  bool rescan_ = false;                                    // a deadline came sooner than nextWake_
  bool roomWanted_ = false;                                // makeRoom waits
  bool reaping_ = false;  // the watchdog is joining ended threads outside the lock
  bool closed_ = false;
  bool stopWatch_ = false;
  std::thread watchdog_;  // last: starts after the members it uses
};

// One connection's handle for the thread that serves it.
class ConnectionTable::Slot {
 public:
  // Begins a phase now, with the deadline of the reads and writes to come.
  void enter(Phase phase, Clock::time_point deadline);
  // Moves the deadline of the current phase.
  void deadline(Clock::time_point deadline);
  // Bytes received; the watchdog compares them with the minimum rate.
  void received(std::size_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  // The socket was shut down: its deadline passed, it was too slow, it was
  // closed to make room, or the table closed.
  bool expired();

  static Clock::time_point after(Clock::time_point from, std::chrono::milliseconds d);

 private:
  friend class ConnectionTable;
  Slot(ConnectionTable& table, Entry& entry) : table_(table), entry_(entry) {}
  ConnectionTable& table_;
  Entry& entry_;
  std::atomic<std::size_t> bytes_{0};
};
