// Helpers shared by the tests: temporary directories, the log captured in
// process, routes served on a loopback port, a raw HTTP client over loopback,
// and the real vorna-bot binary started as a child process.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/http_server.h"

namespace testing_support {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it on destruction.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Runs body(dir, remount) on a thread of its own in a private mount namespace,
// with a fresh tmpfs of the given size (mount's size=, such as "1m") mounted at
// dir; remount(true) makes it read-only, remount(false) writable again (false:
// that failed). Processes started from that thread share the namespace. The
// namespace, and the mount with it, ends with the thread. Returns why that was
// impossible, if it was.
using Remount = std::function<bool(bool readOnly)>;
std::optional<std::string> onTmpfs(
    const std::string& size, const std::function<void(const std::string& dir, const Remount& remount)>& body);

std::string readFile(const std::string& path);
// Writes the file at path until its file system is full; false when the file
// cannot be made.
bool fillFileSystem(const std::string& path);
void writeFile(const std::string& path, std::string_view content, int mode = 0644);

// The log lines written while it lives, taken instead of standard error (or,
// with Mode::Drop, dropped: for tests that log a lot on purpose). Lines may
// come from any thread.
class LogCapture {
 public:
  enum class Mode { Keep, Drop };
  explicit LogCapture(Mode mode = Mode::Keep);
  ~LogCapture();  // standard error again
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The whole lines so far, header "YYYY/MM/DD HH:MM:SS " and line feed included.
  std::vector<std::string> lines() const;
  // The messages so far: the lines without their header and final line feed.
  std::vector<std::string> messages() const;
  // The messages so far (the lines without their header), which are then forgotten.
  std::vector<std::string> take();
  // Some line so far holds the needle.
  bool has(std::string_view needle) const;
  // Waits until some line holds the needle; false on timeout.
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The line without its header "YYYY/MM/DD HH:MM:SS ".
std::string withoutHeader(const std::string& line);

// Routes served on a loopback port by a thread of its own until the end of the
// scope; stopping waits for that thread. Throws std::runtime_error with the
// listening failure's text when it cannot listen.
struct ServedRoutes {
  std::shared_ptr<Server> server;
  int port = 0;

  explicit ServedRoutes(Routes routes, ServerLimits limits = {}, const std::string& addr = "127.0.0.1:0");
  ~ServedRoutes();
  ServedRoutes(const ServedRoutes&) = delete;
  ServedRoutes& operator=(const ServedRoutes&) = delete;

 private:
  std::thread loop_;
};

struct HttpReply {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool closed = false;  // the server closed the connection after the answer

  std::optional<std::string> header(const std::string& lowerName) const;
};

// One TCP connection to 127.0.0.1:port, from the local address `from` when
// given (any of 127.0.0.0/8 works on loopback, to stand for another peer).
class Connection {
 public:
  explicit Connection(int port, const char* host = "127.0.0.1", const char* from = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one answer (status line, headers, Content-Length body). nullopt on
  // timeout or when the connection closed before a whole answer arrived.
  std::optional<HttpReply> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer has closed (EOF) within the timeout.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void shutdownWrite();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
std::optional<HttpReply> httpExchange(int port, std::string_view rawRequest);

// "POST path HTTP/1.1" with Host, Content-Length and the given headers.
std::string postRequest(const std::string& path, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers, bool close = true);

// A port on 127.0.0.1 that was free a moment ago.
int freePort();
// Whether a socket with SO_REUSEADDR, as servers bind theirs, can take the
// port on 127.0.0.1 now.
bool canBindLoopback(int port);

// Another user to start the binary as (tests run as root): its ids, and a
// copy of the binary it may execute.
struct RunAs {
  unsigned uid = 0;
  unsigned gid = 0;
  std::string binary;
};

// The real binary, started with exactly the given environment (plus PATH when
// absent), standard error and standard output going to files, as this
// process's user or as `as` (without supplementary groups).
class BotProcess {
 public:
  // A non-zero openFiles is the child's limit of open files, soft and hard.
  BotProcess(const std::map<std::string, std::string>& env, const std::string& cwd = "",
             const std::optional<RunAs>& as = std::nullopt, unsigned long openFiles = 0);
  ~BotProcess();
  BotProcess(const BotProcess&) = delete;
  BotProcess& operator=(const BotProcess&) = delete;

  // Waits until standard error holds `needle`; false on timeout or exit.
  bool waitForLog(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The same for `needle` at least `times` times.
  bool waitForLogCount(std::string_view needle, std::size_t times,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end; its exit status, or nullopt on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string log() const;  // standard error so far
  std::string stdoutText() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  TempDir dir_;
  std::string errPath_, outPath_;
};

// Copies the sanitizers' options from this process's environment into env,
// so that a sanitized service reports where the sanitized tests do.
void passSanitizerOptions(std::map<std::string, std::string>& env);

// How many times needle stands in text, overlaps included.
std::size_t occurrences(std::string_view text, std::string_view needle);

// Lines of text, split at line feeds.
std::vector<std::string> lines(const std::string& text);

}  // namespace testing_support
