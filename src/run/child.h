// One child process from its start to its reaping, in the shape of a build
// tool's subprocess: spawn, wait (collecting its output, with an optional
// deadline), and a destructor that kills and reaps a child nobody waited for.
// With process.cpp the only place that starts programs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/unique_fd.h"

using Deadline = std::chrono::steady_clock::time_point;

// Both ends close-on-exec: a child gets the write end only through its spawn.
struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};
Result<Pipe> makePipe();

// The running children a stop must reach. A child joins the set when it has
// started and leaves it just before it is reaped, so a signal sent through the
// set never reaches a pid that was reused.
class ChildSet {
 public:
  // Sends sig to every child in the set (to its group when it leads one;
  // past bubblewrap to what runs in its sandbox, see sandbox_signal.h, for a
  // sandboxed child and any signal but SIGKILL). From then on no child may start in the set, and one that was
  // starting meanwhile gets sig as it joins. May be called again with another signal.
  void stop(int sig);

 private:
  friend class Child;
  Status admit();
  // How a signal reaches one child.
  struct Target {
    bool group = false;      // it leads a group of its own
    bool sandboxed = false;  // it is bubblewrap running a sandbox
  };
  void join(pid_t pid, Target target);
  void leave(pid_t pid);

  std::mutex mu_;
  std::map<pid_t, Target> running_;
  int stopSignal_ = 0;  // 0: not stopping
};

struct ChildSpec {
  std::string path;               // the program file, already looked up
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string dir;                // working directory; empty: the service's own
  int output = -1;                // the child's standard output and error; -1: inherited
  bool outputOnly = false;        // `output` takes standard output only; standard error is inherited
  bool newProcessGroup = false;   // the child leads a group of its own
  bool newSession = false;        // the child leads a session, and so a group, of its own
  ChildSet* set = nullptr;        // joined while the child runs, when given
  // The program is bubblewrap running a sandbox with a PID namespace of its
  // own: any signal but SIGKILL goes to the processes inside instead.
  bool sandboxed = false;
  // A job's process: the kernel's first choice when memory runs out
  // (oom_score_adj 1000), so that the service and the other jobs live on.
  // Its children inherit it, and no unprivileged process can lower it.
  bool oomFirst = false;
  // A descriptor of the caller's that the program inherits under its own
  // number (-1: none); every other one beyond 0-2 is closed.
  int inheritedFd = -1;
};

// Every child that Child::spawn started and that is not reaped yet, in a set
// or not. A child is listed before spawn returns and stays listed until it has
// been reaped, so that code looking for processes nobody owns (see
// leftovers.h) never takes a child of ours for one and reaps it.
class SpawnedChildren {
 public:
  // While it is held no child starts: every child that Child started and that
  // still exists is listed.
  static std::unique_lock<std::mutex> lock();
  // Only with the lock held.
  static bool listed(pid_t pid);
};

// How a wait ended.
struct ChildExit {
  int status = 0;                   // the wait status, when there is no waitError
  bool deadlineKilled = false;      // SIGKILL was sent because the deadline passed
  bool deadlineTerminated = false;  // SIGTERM was sent at the deadline (a wait with a grace)
  bool cutShort = false;            // the wait's `endNow` brought the deadline forward
  std::optional<Error> waitError;   // the exit status is unknown, e.g. "wait: no child processes"
};

class Child {
 public:
  // Starts the program with standard input on the null device, no descriptor
  // beyond 0-2, an empty signal mask, the default SIGPIPE and no handler of
  // the service's. The child gets SIGKILL when the thread that spawned it
  // ends (PR_SET_PDEATHSIG), and so whenever the service ends, however it
  // ends: spawn and wait on a thread that outlives the child. Fails with
  // "not started: stopping" once the ChildSpec's set is stopping.
  static Result<Child> spawn(const ChildSpec& spec);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that still runs is killed with SIGKILL (its group too) and reaped.
  ~Child();

  pid_t pid() const { return pid_; }

  // Waits for the child's end and reaps it, appending what `output` (a pipe's
  // read end, -1 for none) carries to `collected` meanwhile; output that a
  // grandchild keeps writing after the child's end is not waited for. At the
  // deadline the child (its group, when it leads one) gets SIGKILL; with a
  // grace above zero it gets SIGTERM at the deadline and SIGKILL only when it
  // still runs once the grace is over (a sandboxed child: what runs inside
  // gets the SIGTERM). When poll fails SIGKILL comes at once
  // and the outcome is a waitError. Once `endNow` (when given) is true, the
  // deadline is now: it is looked at every half second.
  ChildExit wait(std::optional<Deadline> deadline, int output, std::string& collected,
                 std::chrono::nanoseconds grace = std::chrono::nanoseconds::zero(),
                 const std::atomic<bool>* endNow = nullptr);
  // The same, handing each piece of output to `onOutput` as it is read.
  ChildExit wait(std::optional<Deadline> deadline, int output, const LineSink& onOutput,
                 std::chrono::nanoseconds grace = std::chrono::nanoseconds::zero(),
                 const std::atomic<bool>* endNow = nullptr);

 private:
  Child(pid_t pid, bool group, bool sandboxed, ChildSet* set);
  void kill(int sig);
  // Takes the child out of its set, then reaps it.
  std::optional<Error> reap(int& status);
  // The pid is no longer ours to signal: it is about to be reaped or cannot be waited for.
  void forget();

  pid_t pid_ = -1;  // -1 once reaped
  bool group_ = false;
  bool sandboxed_ = false;
  ChildSet* set_ = nullptr;
  UniqueFd pidFd_;  // -1 on kernels without pidfd_open
};
