// Helpers shared by the tests: temporary directories, a raw HTTP client over
// loopback, and the real vorna-bot binary started as a child process.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it on destruction.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view content, int mode = 0644);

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

// The real binary, started with exactly the given environment (plus PATH when
// absent), standard error and standard output going to files.
class BotProcess {
 public:
  // A non-zero openFiles is the child's limit of open files, soft and hard.
  BotProcess(const std::map<std::string, std::string>& env, const std::string& cwd = "",
             unsigned long openFiles = 0);
  ~BotProcess();
  BotProcess(const BotProcess&) = delete;
  BotProcess& operator=(const BotProcess&) = delete;

  // Waits until standard error holds `needle`; false on timeout or exit.
  bool waitForLog(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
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

// Lines of text, split at line feeds.
std::vector<std::string> lines(const std::string& text);

}  // namespace testing_support
