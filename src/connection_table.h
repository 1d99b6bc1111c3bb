// The live connections of one server: each one's socket, deadline and the
// thread that serves it. The table owns those threads: closing it ends every
// connection, and it waits for their threads before it goes.
//
// A watchdog thread shuts a connection's socket down when its deadline
// passes, which ends a blocked synchronous read or write; socket time-outs
// (SO_RCVTIMEO) do not work with Asio's blocking operations, which wait again
// after EAGAIN.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "error.h"

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  class Slot;

  ConnectionTable();
  ~ConnectionTable();  // closes the table and waits for every connection's thread
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Serves the connection on a thread of its own; the table closes fd once
  // serve has returned. When no thread can be started, fd is closed and the
  // error says why.
  Status start(int fd, std::function<void(Slot&)> serve);

  // Waits until fewer than `limit` connections are served (0: no limit);
  // false once the table is closed.
  bool waitForRoom(std::size_t limit);

  // Refuses new connections and shuts every served one down, which ends its
  // blocked reads and writes.
  void close();

  // Waits until every connection's thread has ended.
  void waitEmpty();

 private:
  struct Entry;
  void watch();
  void finish(Entry& entry);

  std::mutex mu_;
  std::condition_variable changed_;  // a deadline came sooner, a connection ended, or the table closed
  std::list<Entry> live_;
  std::list<Entry> finished_;  // threads that have ended, to be joined
  Clock::time_point nextWake_ = Clock::time_point::max();
  bool reaping_ = false;  // the watchdog is joining ended threads outside the lock
  bool closed_ = false;
  bool stopWatch_ = false;
  std::thread watchdog_;  // last: starts after the members it uses
};

// One connection's handle for the thread that serves it.
class ConnectionTable::Slot {
 public:
  // The deadline of the read or write to come: `d` after `from`, or from now.
  void deadlineAfter(Clock::time_point from, std::chrono::milliseconds d);
  void deadlineIn(std::chrono::milliseconds d);
  void noDeadline();
  // The deadline passed (or the table closed) and the socket was shut down.
  bool expired();

 private:
  friend class ConnectionTable;
  Slot(ConnectionTable& table, Entry& entry) : table_(table), entry_(entry) {}
  void set(Clock::time_point deadline);
  ConnectionTable& table_;
  Entry& entry_;
};
