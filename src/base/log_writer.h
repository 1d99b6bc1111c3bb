// The path of finished log lines to a descriptor: any thread hands lines over
// into a bounded buffer, and one writer thread writes whatever has gathered
// with one write(2) (group commit), so no connection waits for the disk while
// the buffer has room.
//
// What a SIGKILL loses: the lines handed over but not yet written, that is the
// buffer and the batch being written at that moment. The writer is woken by
// the first line after it went idle and writes at once (it never waits to fill
// a batch), and under load it starts the next write as soon as the last one
// returns, so the lines at risk are those of the last write's duration: a few
// microseconds to a fraction of a millisecond on a file or a pipe that is read.
// On a normal exit and on a fatal line nothing is lost: both wait until the
// buffer is written.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class LogWriter {
 public:
  static constexpr size_t kDefaultCapacity = size_t{1} << 20;

  // Starts the writer thread; lines go to `fd`, which stays the caller's.
  explicit LogWriter(int fd, size_t capacity = kDefaultCapacity);
  // Writes what is buffered, then ends the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Hands whole lines over as one piece: they reach the descriptor adjacent
  // and in this order. When they do not fit beside what is buffered they are
  // dropped and counted, and the writer logs the count once it has taken the
  // buffer ("[log] N log lines dropped"); returns false then. A piece larger
  // than the whole buffer is taken when the buffer is empty.
  bool submit(std::initializer_list<std::string_view> lines);

  // Hands the lines over whatever the buffer holds (after the count of
  // dropped lines, if any) and waits until they are written: for the last
  // lines of a process.
  void submitAndWait(std::initializer_list<std::string_view> lines);

  // Waits until every line handed over before the call is written.
  void flush();

  // Writes what is buffered and ends the thread; lines handed over later are
  // written at once by the calling thread. Idempotent.
  void stop();

  // Lines dropped so far over the writer's life.
  std::uint64_t droppedTotal();

 private:
  void run();
  void appendDropNote();

  const int fd_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable wake_;     // the writer waits here for lines
  std::condition_variable written_;  // flushes wait here for writes
  std::string pending_;              // lines not yet taken by the writer
  std::uint64_t dropped_ = 0;        // lines dropped since the last note
  std::uint64_t droppedTotal_ = 0;
  std::uint64_t submitted_ = 0;  // pieces handed over
  std::uint64_t done_ = 0;       // pieces written (or given up on)
  bool idle_ = false;            // the writer waits on wake_
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

// A finished line: "YYYY/MM/DD HH:MM:SS " in local time, the message, and a
// line feed unless the message already ends with one.
std::string formatLogLine(std::string_view message);
