/*
 * Gives tests real system resources: temporary directories, a small file system, captured logs, an
 * HTTP server on its own thread, a raw HTTP/1.1 client and the bot binary as a child process.
 * TempDir, LogCapture, ServedRoutes, Connection and BotProcess release what they hold in their
 * destructors, so scope decides lifetime. The waiting methods poll against a steady-clock deadline
 * and report a timeout through their return value, leaving the verdict to the test. BotProcess
 * sends the child's output to files in its own TempDir, and its log methods read those files again
 * on each call.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/text.h"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be created directly under the
  // root.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorna-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable copy that ends in a null
  // byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path = buf.data();
}

TempDir::~TempDir() {
  // The error_code overloads keep file system errors from throwing out of the destructor.
  std::error_code ec;
  // Workspaces made by the service are 0700; make everything removable first.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The mode changes before the iterator moves on and tries to enter the directory. Links are
    // left out because is_directory and chmod both follow them, which would change a directory
    // outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path, ec);
}

// Returns nullopt once body has run; otherwise names the call that failed, and body was not run.
// The tmpfs is visible just to the new thread and to what that thread starts, so body cannot hand
// work on it to a thread that is already running. An exception leaving body would end the process,
// as it would leave a std::thread.
std::optional<std::string> onTmpfs(
    const std::string& size,
    const std::function<void(const std::string& dir, const Remount& remount)>& body) {
  TempDir mountPoint;
  std::optional<std::string> impossible;
  std::thread([&] {
    // Only this thread moves; private, so that nothing mounted here shows outside.
    if (::unshare(CLONE_NEWNS) != 0) {
      impossible = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      impossible = std::string("mount --make-rprivate /: ") + std::strerror(errno);
      return;
    }
    const std::string opts = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", mountPoint.path.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      impossible = std::string("mount -t tmpfs: ") + std::strerror(errno);
      return;
    }
    // Valid only while body runs, since it refers to locals of this thread. A false result can
    // mean that a file is still open for writing, which makes a switch to read-only fail.
    Remount remount = [&](bool readOnly) {
      const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
      return ::mount(nullptr, mountPoint.path.c_str(), nullptr, flags, opts.c_str()) == 0;
    };
    // The unmount that follows is lazy, so a file that body left open does not hold it up.
    // mountPoint is removed only after the join.
    body(mountPoint.path, remount);
    ::umount2(mountPoint.path.c_str(), MNT_DETACH);
  }).join();
  return impossible;
}

// True means that the file could be opened and was written until a write failed. The file stays
// and keeps the space occupied. Meant for a small file system such as the one from onTmpfs,
// because the loop has no limit of its own.
bool fillFileSystem(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const std::string block(4096, 'x');
  // fwrite may only reach the stdio buffer, where a full disk goes unnoticed; the flush after each
  // block brings the error into the loop condition.
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
  return true;
}

// A file that cannot be opened reads as empty. BotProcess::log() depends on this while the child
// has not yet created its output files.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mode is set after writing, so it is not narrowed by the umask and may even forbid writing.
void writeFile(const std::string& path, std::string_view content, int mode) {
  {
    // The inner scope closes the stream, so the content is flushed before the chmod.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

LogCapture::LogCapture(Mode mode) {
  if (mode == Mode::Drop) {
    // lines_ stays empty in this mode, so has() finds nothing and waitFor() runs into its timeout.
    setLogSink([](const std::string&) {});
    return;
  }
  // The sink holds this, so the object must stay where it is until the destructor takes the sink
  // away. The lock is there because lines may come from other threads than the one that reads
  // them.
  setLogSink([this](const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  });
}

// Sets the sink to nullptr and does not bring back an earlier one, so the end of an inner capture
// also ends an outer one.
LogCapture::~LogCapture() {
  setLogSink(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// Drops one trailing newline per line and leaves the capture as it is, whereas take() keeps the
// newline and empties it.
std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    std::string m = withoutHeader(l);
    if (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(std::move(m));
  }
  return out;
}

// Copying and clearing happen under one lock, so a line logged meanwhile lands either in this
// result or in the next.
std::vector<std::string> LogCapture::take() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(withoutHeader(l));
  lines_.clear();
  return out;
}

bool LogCapture::has(std::string_view needle) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// Looks before it checks the time, so even a zero timeout gets one search. has() takes the lock
// anew on each round, which lets other threads log in between.
bool LogCapture::waitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!has(needle)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The header is 20 characters: 10 for the date, 8 for the time and two spaces; sizeof counts the
// null byte, hence the - 1. The content is not checked: a line of 20 characters or more loses its
// first 20, a shorter one is returned whole.
std::string withoutHeader(const std::string& line) {
  constexpr size_t kHeader = sizeof "YYYY/MM/DD HH:MM:SS " - 1;
  return line.size() >= kHeader ? line.substr(kHeader) : line;
}

ServedRoutes::ServedRoutes(Routes routes, ServerLimits limits, const std::string& addr) {
  auto listening = listenHttp(addr, std::move(routes), limits);
  if (!listening.ok()) throw std::runtime_error(listening.error().message);
  server = listening.value();
  port = boundPort(*server);
  // Started last, once server and port are set, so both can be used as soon as the constructor
  // returns.
  loop_ = std::thread([this] { serveHttp(*server); });
}

ServedRoutes::~ServedRoutes() {
  // Stopping comes before the join, which would otherwise wait for a loop that nobody has told to
  // end.
  stopHttp(*server);
  loop_.join();
}

// The comparison is exact and relies on read() having lower-cased the names. With a repeated
// header the first one wins.
std::optional<std::string> HttpReply::header(const std::string& lowerName) const {
  for (const auto& [k, v] : headers)
    if (k == lowerName) return v;
  return std::nullopt;
}

// Does not throw: on failure fd_ ends up as -1. host and from must be numeric addresses, since
// inet_pton does not resolve names, and a colon in host selects IPv6.
Connection::Connection(int port, const char* host, const char* from) {
  const bool v6 = strchr(host, ':') != nullptr;
  sockaddr_storage addr{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a->sin_addr);
    len = sizeof *a;
  }
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding before connect sets the source address the server sees; the port stays 0, so the
  // kernel picks one. from has no effect on an IPv6 connection.
  if (fd_ >= 0 && from && !v6) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error; without it SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Connection::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

namespace {
// Reads more bytes into buf; false on EOF, error or timeout.
bool fill(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline, bool* eof) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll wait without limit. The count is truncated, so less than a
  // millisecond left is treated as a timeout.
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  // Errors set eof as well as an orderly close; a timeout returns earlier and leaves it alone,
  // which is how waitClosed() tells the two apart.
  if (n <= 0) {
    *eof = true;
    return false;
  }
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}
}  // namespace

// Takes one reply off the connection, its body measured by Content-Length; without that header the
// body is empty. Bytes beyond it stay in buf_ for the next call, so several replies can be read in
// turn. Returns nullopt on a timeout or an early close.
std::optional<HttpReply> Connection::read(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool eof = false;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(fd_, buf_, deadline, &eof)) return std::nullopt;
  HttpReply r;
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  std::istringstream hs(head);
  std::string line;
  std::getline(hs, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.statusLine = line;
  // In "HTTP/1.1 200" the code starts at offset 9 and ends at 12; a shorter line leaves the status
  // at its default.
  if (line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
  size_t length = 0;
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string k = line.substr(0, colon), v = line.substr(colon + 1);
    k = asciiLower(std::move(k));
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    if (k == "content-length") length = std::stoul(v);
    r.headers.emplace_back(k, v);
  }
  // Part of the body may have arrived with the head. If this wait fails, the head is already gone
  // from buf_, so a further read() cannot pick the reply up again.
  while (buf_.size() < length)
    if (!fill(fd_, buf_, deadline, &eof)) return std::nullopt;
  r.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return r;
}

// Throws away what arrives until the peer closes or the time is up; bytes already in buf_ are not
// touched.
bool Connection::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool eof = false;
  std::string sink;
  while (!eof && std::chrono::steady_clock::now() < deadline) {
    if (!fill(fd_, sink, deadline, &eof) && !eof) {
      // A reset also counts as closed.
      if (errno == ECONNRESET) return true;
    }
  }
  return eof;
}

std::optional<HttpReply> httpExchange(int port, std::string_view rawRequest) {
  Connection c(port);
  if (!c.ok() || !c.send(rawRequest)) return std::nullopt;
  auto r = c.read();
  // closed tells whether the server hung up within 300 ms of the reply. A server that keeps the
  // connection open costs each call that wait.
  if (r) r->closed = c.waitClosed(std::chrono::milliseconds(300));
  return r;
}

// Host and Content-Length are written here, so headers should not repeat them.
std::string postRequest(const std::string& path, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers, bool close) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) r += "Connection: close\r\n";
  r += "\r\n" + body;
  return r;
}

static sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Port 0 makes the kernel choose; getsockname then overwrites a with the choice. Nothing holds the
// port after the close, so it should be used soon.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool canBindLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // SO_REUSEADDR keeps connections left over from a stopped server from counting as occupation; a
  // socket still listening on the port makes the bind fail all the same.
  const int on = 1;
  sockaddr_in a = loopback(port);
  bool bound = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
               ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

BotProcess::BotProcess(const std::map<std::string, std::string>& env, const std::string& cwd,
                       const std::optional<RunAs>& as, unsigned long openFiles) {
  errPath_ = dir_.path + "/stderr";
  outPath_ = dir_.path + "/stdout";
  std::vector<std::string> envText;
  bool hasPath = false;
  for (const auto& [k, v] : env) {
    envText.push_back(k + "=" + v);
    hasPath = hasPath || k == "PATH";
  }
  // The child gets env and nothing from the test's own environment, except PATH when env has none.
  if (!hasPath)
    envText.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  std::string binary = as ? as->binary : VORNA_BOT_BINARY;
  pid_ = ::fork();
  // Exit codes tell which step failed before the bot ran: 125 for changing user or group, 126 for
  // the directory or the file limit, 127 for execve.
  if (pid_ == 0) {
    // Opened while the child still has the test's user: the directory from mkdtemp is closed to
    // others, so this would fail after a change to another ordinary user.
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int nul = ::open("/dev/null", O_RDONLY);
    ::dup2(nul, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Group first: once the user is dropped, it may not change groups.
    if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0)) _exit(125);
    // Runs after the change of user, so cwd must be reachable for that user.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    if (openFiles != 0) {
      // Soft and hard limit are equal, so a bot without privileges cannot raise it again.
      rlimit files{openFiles, openFiles};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
    }
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {binary.data(), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    _exit(127);
  }
}

BotProcess::~BotProcess() {
  // Once exited_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled. Waiting after the kill ensures that the child is gone before dir_ is
  // removed.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool BotProcess::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitForLogCount(needle, 1, timeout);
}

// Counts over the whole log since the start, not since the last call, so a test waiting for a
// repeated message has to raise times.
bool BotProcess::waitForLogCount(std::string_view needle, std::size_t times,
                                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (occurrences(log(), needle) >= times) return true;
    if (!exited_) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        // A death by signal becomes 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    // Reads the log once more, because the bot may have written between the search above and its
    // exit.
    if (exited_) return occurrences(log(), needle) >= times;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<int> BotProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A child can be reaped only once and waitForLogCount() may have done it, so the stored status
  // is returned. On a timeout the result is nullopt and the process keeps running.
  if (exited_) return status_;
  while (std::chrono::steady_clock::now() < deadline) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string BotProcess::log() const {
  return readFile(errPath_);
}
std::string BotProcess::stdoutText() const {
  return readFile(outPath_);
}

// BotProcess does not pass the test's environment on, so these have to be copied into env. A
// variable that is set here replaces the entry in env; an unset one leaves it alone.
void passSanitizerOptions(std::map<std::string, std::string>& env) {
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// A final newline adds no empty entry, but blank lines within the text are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

}  // namespace testing_support
