// The HTTP server: the listener, the accept loop and the table of live
// connections, each served by a Session on a thread of its own. Beast parses
// and serializes in the session; routing, path cleaning, the server's own
// answers, time limits and graceful closing are done there too.
#include "http/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "http/connection_table.h"
#include "http/session.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Room, beside the connection cap, for what the server holds itself: a new
// connection while it waits for room, and connections still ending.
constexpr std::size_t kDescriptorMargin = 32;

// The accept loop goes round at least this often, so that its tick shows it alive.
constexpr std::chrono::milliseconds kLoopTick{1000};

// The connections that fit beside the reserve of open files for jobs: the
// soft limit of open files (raised to the hard one at start-up) less the
// reserve, or half of it when that is small.
std::size_t connectionCap(const ServerLimits& limits) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return limits.maxConnections;
  const auto files = static_cast<std::size_t>(r.rlim_cur);
  const std::size_t keep = std::min(limits.descriptorReserve, files / 2) + kDescriptorMargin;
  const std::size_t fit = files > keep ? files - keep : 1;
  return limits.maxConnections == 0 ? fit : std::min(limits.maxConnections, fit);
}

ConnectionTable::Limits tableLimits(const ServerLimits& l) {
  return {connectionCap(l), l.maxConnectionsPerPeer, l.evictIdleAfter,
          l.evictHeadAfter, l.minBytesPerSecond,     l.slowStart};
}

}  // namespace

struct Server {
  Server(Routes r, ServerLimits l)
      : routes(std::move(r)), limits(l), budget(l.bodyBudget), connections(tableLimits(l)) {}

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  tcp protocol = tcp::v4();
  std::string localText;  // "[::]:8020", for accept errors
  int port = 0;
  const Routes routes;
  const ServerLimits limits;
  BodyBudget budget;

  std::mutex mu;  // guards the fields below and the acceptor's closing
  std::condition_variable cv;
  bool stopped = false;
  bool serving = false;             // serveHttp's loop runs
  std::atomic<Clock::rep> tick{0};  // when the accept loop last went round, Clock's count

  void ticked() { tick.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  ConnectionTable connections;  // last: destroyed first, so no connection outlives the rest
};

namespace {

asio::ip::address unmapped(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = unmapped(ep);
  std::string port = std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}

void serveConnection(Server& srv, int fd, const std::string& peer, Clock::time_point accepted,
                     ConnectionTable::Slot& slot) {
  tcp::socket sock(srv.ioc);
  error_code ec;
  sock.assign(srv.protocol, fd, ec);
  if (ec) return;
  try {
    Session(sock, peer, slot, srv.routes, srv.limits, srv.budget, accepted).run();
  } catch (...) {
    // Nothing from one connection may end the process.
  }
  // The table closes the descriptor, once the watchdog can no longer reach it.
  sock.release(ec);
}

bool transientAcceptError(int e) {
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPERM:  // refused by a firewall rule
    // Network errors already pending on the new connection.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

struct HostPort {
  std::string host, port;
};

// "host:port", "[v6]:port" or ":port"; the error is the reason alone.
Result<HostPort> splitHostPort(const std::string& addr) {
  HostPort out;
  std::size_t colon;
  if (!addr.empty() && addr[0] == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string::npos) return makeError("missing ']' in address");
    if (close + 1 == addr.size()) return makeError("missing port in address");
    if (addr[close + 1] != ':') return makeError("missing port in address");
    colon = close + 1;
    out.host = addr.substr(1, close - 1);
    if (out.host.find('[') != std::string::npos || out.host.find(']') != std::string::npos)
      return makeError("unexpected '[' in address");
  } else {
    colon = addr.rfind(':');
    if (colon == std::string::npos) return makeError("missing port in address");
    out.host = addr.substr(0, colon);
    if (out.host.find(':') != std::string::npos) return makeError("too many colons in address");
    if (out.host.find_first_of("[]") != std::string::npos) return makeError("unexpected '[' in address");
  }
  out.port = addr.substr(colon + 1);
  return out;
}

}  // namespace

Result<std::shared_ptr<Server>> listenHttp(const std::string& addr, Routes routes, ServerLimits limits) {
  using R = Result<std::shared_ptr<Server>>;
  const std::string prefix = "listen tcp " + addr + ": ";
  auto fail = [&](const std::string& reason) { return R(makeError(prefix + reason)); };

  Result<HostPort> split = splitHostPort(addr);
  if (!split.ok()) return fail(split.error().message);
  const HostPort& hp = split.value();
  unsigned long portNumber = 0;
  if (!hp.port.empty()) {
    if (hp.port.size() > 5 || hp.port.find_first_not_of("0123456789") != std::string::npos)
      return fail("invalid port");
    portNumber = std::stoul(hp.port);
    if (portNumber > 65535) return fail("invalid port");
  }
  auto port = static_cast<unsigned short>(portNumber);

  auto srv = std::make_shared<Server>(std::move(routes), limits);

  // Every interface: one IPv6 socket that takes IPv4 too, or IPv4 alone
  // where the host has no IPv6.
  bool everyInterface = hp.host.empty() || hp.host == "::";
  tcp::endpoint ep;
  error_code ec;
  if (everyInterface) {
    ep = tcp::endpoint(tcp::v6(), port);
  } else {
    asio::ip::address a = asio::ip::make_address(hp.host, ec);
    if (!ec) {
      ep = tcp::endpoint(a, port);
    } else {
      tcp::resolver resolver(srv->ioc);
      auto results = resolver.resolve(hp.host, std::to_string(port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) {
        std::string reason =
            ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || !ec
                ? "no such host"
                : lowerFirst(ec.message());
        return fail("lookup " + hp.host + ": " + reason);
      }
      // Like Go, prefer an IPv4 address of a name with several.
      ep = results.begin()->endpoint();
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) {
          ep = r.endpoint();
          break;
        }
    }
  }

  tcp::acceptor& acc = srv->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && everyInterface && ec == asio::error::address_family_not_supported) {
    ep = tcp::endpoint(tcp::v4(), port);
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket: " + lowerFirst(ec.message()));
  ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.protocol() == tcp::v6() && everyInterface) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) return fail("bind: " + lowerFirst(ec.message()));
  // The kernel caps the backlog at net.core.somaxconn.
  acc.listen(65535, ec);
  if (ec) return fail("listen: " + lowerFirst(ec.message()));
  tcp::endpoint local = acc.local_endpoint(ec);
  if (ec) return fail("getsockname: " + lowerFirst(ec.message()));
  srv->protocol = ep.protocol();
  srv->port = local.port();
  // Due from now: a loop that never starts grows as old as a stuck one.
  srv->ticked();
  srv->localText = endpointText(local);
  return srv;
}

int boundPort(const Server& server) {
  return server.port;
}

std::chrono::steady_clock::time_point acceptLoopTick(const Server& server) {
  return Clock::time_point(Clock::duration(server.tick.load(std::memory_order_relaxed)));
}

Error serveHttp(Server& srv) {
  {
    std::lock_guard lk(srv.mu);
    if (srv.stopped) return makeError("http: Server closed");
    srv.serving = true;
  }
  const int listenFd = srv.acceptor.native_handle();
  // For `top -H` and ps: which thread accepts on which port.
  ::pthread_setname_np(::pthread_self(), ("accept " + std::to_string(srv.port)).c_str());
  // The loop waits in poll, a second at most, so that it ticks while nobody connects;
  // accept then never blocks, should the connection have gone meanwhile.
  if (const int flags = ::fcntl(listenFd, F_GETFL);
      flags < 0 || ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) < 0)
    return makeError("accept tcp " + srv.localText + ": fcntl: " + errnoText(errno));
  // After a failed accept the retry delay doubles up to a second. It starts
  // again from 5ms only after a quiet second: a shortage of descriptors that
  // lets a connection through now and then must not flood the log.
  Duration delay{0};
  Clock::time_point retryDue{};
  std::optional<Error> failure;
  for (;;) {
    srv.ticked();
    pollfd ready{listenFd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(kLoopTick.count()));
    {
      std::lock_guard lk(srv.mu);
      if (srv.stopped) break;
    }
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      std::unique_lock lk(srv.mu);
      if (srv.stopped) break;
      // The connection that poll saw has gone again.
      if (e == EAGAIN || e == EWOULDBLOCK) continue;
      std::string text = "accept tcp " + srv.localText + ": accept4: " + errnoText(e);
      if (!transientAcceptError(e)) {
        failure = makeError(text);
        break;
      }
      const auto now = Clock::now();
      if (delay.count() == 0 || now - retryDue > std::chrono::seconds(1))
        delay = std::chrono::milliseconds(5);
      else
        delay = std::min<Duration>(delay * 2, std::chrono::seconds(1));
      retryDue = now + delay;
      logLine("http: Accept error: " + text + "; retrying in " + formatDuration(delay));
      srv.cv.wait_for(lk, delay, [&] { return srv.stopped; });
      continue;
    }
    tcp::endpoint peerEp;
    if (len <= peerEp.capacity()) {
      std::memcpy(peerEp.data(), &ss, len);
      peerEp.resize(len);
    }
    const auto accepted = Clock::now();
    const std::string share = peerShareKey(ss);
    if (!srv.connections.makeRoom(share, [&srv] { srv.ticked(); })) {
      // Its peer holds its whole share, or the server is stopping.
      ::close(fd);
      continue;
    }
    std::string peer = endpointText(peerEp);
    Status started =
        srv.connections.start(fd, share, accepted, [&srv, fd, peer, accepted](ConnectionTable::Slot& slot) {
          if (srv.limits.connectionOpened) srv.limits.connectionOpened();
          serveConnection(srv, fd, peer, accepted, slot);
          if (srv.limits.connectionClosed) srv.limits.connectionClosed();
        });
    if (!started.ok()) {
      {
        std::lock_guard lk(srv.mu);
        if (srv.stopped) break;
      }
      logLine("http: cannot serve " + peer + ": " + started.error().message);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::lock_guard lk(srv.mu);
  error_code ec;
  srv.acceptor.close(ec);
  srv.serving = false;
  srv.cv.notify_all();
  if (failure) return *failure;
  return makeError("http: Server closed");
}

void stopHttp(Server& srv) {
  {
    std::lock_guard lk(srv.mu);
    srv.stopped = true;
    // Closing alone would not wake a thread blocked in accept; shutting the
    // listening socket down does (accept fails with EINVAL).
    if (srv.acceptor.is_open()) ::shutdown(srv.acceptor.native_handle(), SHUT_RDWR);
  }
  srv.cv.notify_all();
  srv.connections.close();
  {
    std::unique_lock lk(srv.mu);
    srv.cv.wait(lk, [&] { return !srv.serving; });
  }
  srv.connections.waitEmpty();
}
