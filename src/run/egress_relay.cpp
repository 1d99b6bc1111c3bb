/*
 * Turns connections to loopback ports, or one pair of standard streams, into connections to a
 * Unix-socket proxy. In relay mode every listener is bound before the program is spawned; each
 * accepted client then gets its own proxy connection, with a CONNECT exchange first if the
 * listener has a destination, and bytes are relayed until that ends. Detached threads share no
 * mutable state and are never joined, so returning from the main function ends them. Connect mode
 * makes the same exchange once, on the calling thread.
 */
#include "run/egress_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "run/byte_relay.h"

extern char** environ;

namespace {

// Returns a connected descriptor that the caller must close, or -1 on any failure.
int connectProxy(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too: the zeroed addr then always keeps a NUL
  // after the copied bytes.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::copy(path.begin(), path.end(), addr.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// CONNECT destination through the proxy on fd; "" when it answered 200, else
// its status line. A server that speaks first (an SSH server's banner) may
// have its first bytes read with the answer: they are handed out in early.
std::string tunnel(int fd, const std::string& destination, std::string& early) {
  if (!writeAll(fd, "CONNECT " + destination + " HTTP/1.1\r\nHost: " + destination + "\r\n\r\n"))
    return "the proxy closed the connection";
  const std::string head = readHead(fd, early);
  const std::string status = head.substr(0, head.find("\r\n"));
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12; the size check comes first
  // because compare throws when its offset lies past the end.
  if (status.size() >= 12 && status.compare(9, 3, "200") == 0) return "";
  return status.empty() ? "the proxy closed the connection" : status;
}

// An IPv4 listener on host:port ("127.0.0.1:3128").
int listenOn(const std::string& spec) {
  const auto colon = spec.rfind(':');
  if (colon == std::string::npos) return -1;
  int port = 0;
  const std::string portText = spec.substr(colon + 1);
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The end check refuses trailing text such as "80x"; port 0 is refused because bind would then
  // pick an arbitrary port.
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, spec.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts forever; each connection on a thread of its own, which the
// process's end takes along.
void serveListener(int listener, std::string socket, std::string destination) {
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // These errors concern one connection or a passing shortage of descriptors, so the listener
      // goes on; any other ends this thread's accepting.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    // Captured by value, as the detached thread outlives this iteration.
    std::thread([client, socket, destination] {
      const int proxy = connectProxy(socket);
      std::string early;
      // An empty destination skips CONNECT, leaving that to the client. Otherwise early must reach
      // the client before relaying starts, or the server's first bytes would be lost.
      if (proxy >= 0 && (destination.empty() || tunnel(proxy, destination, early).empty()) &&
          writeAll(client, early))
        relayBytes(client, proxy);
      if (proxy >= 0) ::close(proxy);
      ::close(client);
    }).detach();
  }
}

}  // namespace

int egressRelayMain(const std::vector<std::string>& args) {
  // The first "--" separates, so a later one stays among the program's own arguments.
  auto sep = std::find(args.begin(), args.end(), "--");
  if (args.size() < 2 || sep == args.end() || sep - args.begin() < 2 || sep + 1 == args.end()) {
    std::fprintf(stderr, "usage: vorna-bot --egress-relay SOCKET PROXY [TUNNEL...] -- PROGRAM ARGS...\n");
    return 2;
  }
  const std::string socket = args[0];
  // Writing to a closed peer must fail in its own thread, not end the whole relay.
  std::signal(SIGPIPE, SIG_IGN);
  for (auto it = args.begin() + 1; it != sep; ++it) {
    // Listening starts before the program is spawned, so its first connection finds an open port
    // even if no thread has reached accept yet.
    const int listener = listenOn(*it);
    if (listener < 0) {
      std::fprintf(stderr, "vorna-bot egress relay: cannot listen on %s\n", it->c_str());
      return 1;
    }
    // The first is the proxy's own address; the rest tunnel to where they listen.
    std::thread(serveListener, listener, socket, it == args.begin() + 1 ? std::string() : *it).detach();
  }
  std::vector<std::string> program(sep + 1, args.end());
  std::vector<char*> argv;
  // argv points into the strings of program, which must stay unchanged until the spawn.
  for (std::string& a : program) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals stay ignored across exec; without this reset the program would inherit SIG_IGN
  // for SIGPIPE and the stop signals.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // The program gets the stop signals itself; the relay stays until it has ended.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) std::signal(sig, SIG_IGN);
  pid_t pid = -1;
  // Returns the error number itself, hence strerror(err) and not errno.
  const int err = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "vorna-bot egress relay: %s: %s\n", argv[0], std::strerror(err));
    return 127;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    // Ends as the program did, so that bubblewrap passes the same on.
    std::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
    // Reached only if the signal did not end the relay: SIGTERM (15) then gives 143.
    return 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int egressConnectMain(const std::vector<std::string>& args) {
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: vorna-bot --egress-connect SOCKET HOST PORT\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const int proxy = connectProxy(args[0]);
  if (proxy < 0) {
    std::fprintf(stderr, "vorna-bot egress: cannot reach the proxy at %s\n", args[0].c_str());
    return 1;
  }
  // An IPv6 address needs brackets to set its colons apart from the port's: "::1" and "22" become
  // "[::1]:22".
  const std::string host = args[1].find(':') != std::string::npos ? "[" + args[1] + "]" : args[1];
  std::string early;
  if (const std::string refused = tunnel(proxy, host + ":" + args[2], early); !refused.empty()) {
    // Errors go to standard error, because standard output carries the tunnel's bytes.
    std::fprintf(stderr, "vorna-bot egress: CONNECT %s:%s: %s\n", host.c_str(), args[2].c_str(),
                 refused.c_str());
    return 1;
  }
  if (!writeAll(1, early)) return 1;
  relayBytes(0, 1, proxy, {});
  return 0;
}
