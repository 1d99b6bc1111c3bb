#include "run/egress_proxy.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>

#include "base/text.h"
#include "run/byte_relay.h"

namespace asio = boost::asio;
using asio::ip::tcp;

bool isPrivateAddress(const asio::ip::address& address) {
  if (address.is_v6()) {
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return isPrivateAddress(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    const auto b = v6.to_bytes();
    return v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || v6.is_multicast() ||
           (b[0] & 0xfe) == 0xfc;  // fc00::/7, unique local (fd00:ec2::254, a metadata address, too)
  }
  const std::uint32_t a = address.to_v4().to_uint();
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x7f000000, 8) || in(0x0a000000, 8) || in(0xac100000, 12) ||
         in(0xc0a80000, 16) || in(0xa9fe0000, 16) || in(0x64400000, 10) || in(0xe0000000, 4) ||
         a == 0xffffffff;
}

// The first matching rule wins, and the pointer stays valid only as long as the vector is
// unchanged. Only the requested host is lowercased here, so a rule's host must already be in lower
// case.
const EgressRule* allowingRule(const std::vector<EgressRule>& rules, const std::string& host, int port) {
  const std::string name = asciiLower(host);
  for (const EgressRule& rule : rules) {
    if (rule.port != port) continue;
    if (!rule.suffix && rule.host == name) return &rule;
    // The dot and the size test demand a real subdomain: for example.com, api.example.com matches,
    // but example.com, badexample.com and .example.com do not.
    if (rule.suffix && name.size() > rule.host.size() + 1 && name.ends_with("." + rule.host)) return &rule;
  }
  return nullptr;
}

int EgressSummary::deniedTotal() const {
  int total = 0;
  for (const auto& [dest, n] : denied) total += n;
  return total;
}

// Gives, for example, "3 connections allowed, 2 denied (example.com:443 ×2)".
std::string EgressSummary::text() const {
  std::string out = std::to_string(allowed) + (allowed == 1 ? " connection" : " connections") + " allowed, " +
                    std::to_string(deniedTotal()) + " denied";
  if (denied.empty()) return out;
  out += " (";
  bool first = true;
  for (const auto& [dest, n] : denied) {
    out += (first ? "" : ", ") + dest + " ×" + std::to_string(n);
    first = false;
  }
  return out + ")";
}

namespace {

// host and port of "host:port" or "[v6]:port"; port 0 when there is none.
std::pair<std::string, int> splitHostPort(std::string_view text, int defaultPort) {
  std::string_view host = text, port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return {"", 0};
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return {"", 0};
      port = text.substr(close + 2);
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // A missing or empty port leaves the default. CONNECT passes 0, which the range check below
  // refuses, so there the port is mandatory.
  int p = defaultPort;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must be a number: "443x" parses as 443 but leaves end short of the last
    // character.
    if (ec != std::errc() || end != port.data() + port.size()) return {"", 0};
  }
  if (host.empty() || p < 1 || p > 65535) return {"", 0};
  return {std::string(host), p};
}

std::string destinationText(const std::string& host, int port) {
  // An IPv6 address needs brackets to keep its colons apart from the port's: [::1]:443.
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Left without the blank line that ends a head, because deny() still adds Content-Length.
const char* kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nConnection: close\r\n";

// The head of an absolute-form request as the origin server wants it: the
// path alone, no proxy headers, and one request per connection.
std::string originHead(const std::string& method, const std::string& path, const std::string& version,
                       const std::string& head) {
  std::string out = method + " " + path + " " + version + "\r\n";
  std::size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    // An empty line marks the end of the headers.
    if (end == std::string::npos || end == at) break;
    const std::string line = head.substr(at, end - at);
    at = end + 2;
    const std::string name = asciiLower(line.substr(0, line.find(':')));
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
        name == "keep-alive")
      continue;
    out += line + "\r\n";
  }
  // Only the first head on a connection is rewritten, so the origin is asked to close after its
  // answer instead of waiting for another request.
  return out + "Connection: close\r\n\r\n";
}

// Connects to the first endpoint that answers within 10 s each, giving up
// as soon as the proxy stops: a host that never answers must not hold the
// job's end for the kernel's two minutes.
void connectWithin(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints,
                   const std::atomic<bool>& stopping, boost::system::error_code& ec) {
  ec = asio::error::host_unreachable;
  for (const tcp::endpoint& endpoint : endpoints) {
    boost::system::error_code local;
    // A socket whose attempt failed is not used again, and the next endpoint may be of the other
    // address family.
    if (socket.is_open()) socket.close(local);
    socket.open(endpoint.protocol(), ec);
    if (ec) continue;
    socket.non_blocking(true, ec);
    socket.connect(endpoint, ec);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ec == asio::error::would_block || ec == asio::error::in_progress) {
      // The poll below waits at most 100 ms, so a stop is noticed about that fast.
      if (stopping || std::chrono::steady_clock::now() > until) {
        ec = asio::error::timed_out;
        break;
      }
      pollfd pfd{socket.native_handle(), POLLOUT, 0};
      if (::poll(&pfd, 1, 100) > 0) {
        // Being writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
        ec = err == 0 ? boost::system::error_code()
                      : boost::system::error_code(err, boost::system::system_category());
      }
    }
    if (!ec) {
      // Back to blocking mode; if that fails, the endpoint counts as failed and the next one is
      // tried.
      socket.non_blocking(false, ec);
      if (!ec) return;
    }
  }
}

}  // namespace

Result<std::unique_ptr<EgressProxy>> EgressProxy::start(const std::string& tmpRoot,
                                                        std::vector<EgressRule> allow, bool allowPrivate,
                                                        std::string tag) {
  // Owned from the start, so that each error return below runs the destructor, which removes just
  // what the fields show was made.
  std::unique_ptr<EgressProxy> proxy(new EgressProxy());
  proxy->allow_ = std::move(allow);
  proxy->allowPrivate_ = allowPrivate;
  proxy->tag_ = std::move(tag);
  std::string dir = tmpRoot + "/vorna-egress-XXXXXX";
  if (!::mkdtemp(dir.data())) return makeError("egress proxy: mkdtemp " + dir + ": " + errnoText(errno));
  proxy->dir_ = dir;
  proxy->socket_ = dir + "/socket";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing NUL, which the zeroed addr supplies.
  if (proxy->socket_.size() >= sizeof addr.sun_path)
    return makeError("egress proxy: socket path too long: " + proxy->socket_);
  std::copy(proxy->socket_.begin(), proxy->socket_.end(), addr.sun_path);
  proxy->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (proxy->listener_ < 0) return makeError("egress proxy: socket: " + errnoText(errno));
  if (::bind(proxy->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(proxy->listener_, 128) != 0)
    return makeError("egress proxy: listen on " + proxy->socket_ + ": " + errnoText(errno));
  // The thread keeps the raw pointer, which stays good when the unique_ptr is moved to the caller.
  // The socket already listens, so clients can connect as soon as start returns.
  proxy->acceptor_ = std::thread([p = proxy.get()] { p->acceptLoop(); });
  return proxy;
}

EgressProxy::~EgressProxy() {
  stopping_ = true;
  // Wakes an accept4 that is waiting. The descriptor is closed only after the joins, so its number
  // cannot be reused while the acceptor still uses it.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    // Shut down but not closed: the thread that serves a connection still uses the descriptor and
    // closes it itself.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    room_.notify_all();
  }
  // The acceptor goes first because it alone adds to threads_. mu_ must be free by now, as each
  // connection's thread takes it on its way out.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : threads_) t.join();
  if (listener_ >= 0) ::close(listener_);
  if (!socket_.empty()) ::unlink(socket_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

EgressSummary EgressProxy::summary() const {
  std::lock_guard lock(mu_);
  return summary_;
}

void EgressProxy::acceptLoop() {
  while (!stopping_) {
    {
      std::unique_lock lock(mu_);
      // Waits before accepting, so that clients beyond the limit queue in the listen backlog.
      room_.wait(lock, [this] { return stopping_ || running_ < kMaxConnections; });
      if (stopping_) return;
    }
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mu_);
    // The stop may have come after accept4 returned; the destructor's pass over open_ would then
    // have missed this client.
    if (stopping_) {
      ::close(client);
      return;
    }
    open_.insert(client);
    running_++;
    threads_.emplace_back([this, client] {
      serve(client);
      std::lock_guard done(mu_);
      // Taken out and closed under one lock, or the destructor could shut down an unrelated
      // descriptor that got the same number.
      open_.erase(client);
      ::close(client);
      running_--;
      room_.notify_all();
    });
  }
}

void EgressProxy::deny(const std::string& method, const std::string& destination, const std::string& reason,
                       int client) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // Every refusal is counted, but only the first for a destination is logged, so a client that
    // keeps retrying does not flood the log.
    first = summary_.denied[destination]++ == 0;
  }
  if (first) logLine("[egress job " + tag_ + "] DENY " + method + " " + destination + " (" + reason + ")");
  const std::string body = "vorna-bot egress: " + destination + " " + reason + "\n";
  (void)writeAll(
      client, std::string(kForbidden) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

void EgressProxy::allowed() {
  std::lock_guard lock(mu_);
  summary_.allowed++;
}

void EgressProxy::serve(int client) {
  std::string rest;
  const std::string head = readHead(client, rest);
  if (head.empty()) return;
  const std::string line = head.substr(0, head.find("\r\n"));
  // The target is what lies between the first and the last space. With a single space both
  // positions are equal, and with none both are npos.
  const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) {
    (void)writeAll(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                    version = line.substr(sp2 + 1);
  std::string host, path;
  int port = 0;
  if (method == "CONNECT") {
    std::tie(host, port) = splitHostPort(target, 0);
  } else if (startsWithFoldAscii(target, "http://")) {
    const std::string afterScheme = target.substr(7);
    const auto slash = afterScheme.find_first_of("/?");
    path = slash == std::string::npos ? "/" : afterScheme.substr(slash);
    if (path[0] == '?') path = "/" + path;
    std::tie(host, port) = splitHostPort(afterScheme.substr(0, slash), 80);
  }
  if (host.empty()) {
    (void)writeAll(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  host = asciiLower(host);
  // A name or an address, nothing that could pass for something else in a log line or a comment.
  if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-._:") != std::string::npos) {
    (void)writeAll(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const std::string destination = destinationText(host, port);
  const EgressRule* rule = allowingRule(allow_, host, port);
  // Refused before the lookup, so a name outside the rules causes no DNS query.
  if (!rule) return deny(method, destination, "not allowed", client);

  // Resolved here, and only to addresses the rule may reach.
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  // Looked up once: the addresses checked below are the very ones connected to, so a second lookup
  // cannot swap in another.
  const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return deny(method, destination, "cannot resolve: " + ec.message(), client);
  boost::system::error_code literalEc;
  (void)asio::ip::make_address(host, literalEc);
  const bool literal = !literalEc;  // the entry names the address itself
  std::vector<tcp::endpoint> usable;
  std::string refused;
  for (const auto& entry : results) {
    const asio::ip::address address = entry.endpoint().address();
    if (isPrivateAddress(address) && !allowPrivate_ && !(literal && !rule->suffix)) {
      refused = address.to_string();
      continue;
    }
    usable.push_back(entry.endpoint());
  }
  if (usable.empty()) return deny(method, destination, "private address " + refused, client);
  tcp::socket upstream(io);
  connectWithin(upstream, usable, stopping_, ec);
  if (ec) {
    // Counted as allowed although the connection failed: the summary tells what the rules decided.
    allowed();
    const std::string body = "vorna-bot egress: " + destination + ": " + ec.message() + "\n";
    (void)writeAll(client, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    return;
  }
  allowed();
  {
    std::lock_guard lock(mu_);
    // The destructor may already have gone through open_; a descriptor added now would not be shut
    // down, and the relay could hold up its join.
    if (stopping_) return;
    open_.insert(upstream.native_handle());
  }
  if (method == "CONNECT") {
    // Sent only once the upstream is connected, so a client that sees 200 has a working tunnel.
    // rest is passed on in both branches, as it belongs to the upstream.
    if (writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n"))
      relayBytes(client, upstream.native_handle(), rest);
  } else {
    relayBytes(client, upstream.native_handle(), originHead(method, path, version, head) + rest);
  }
  std::lock_guard lock(mu_);
  // Must happen before upstream is destroyed and closes the descriptor. The lock is declared
  // later, so it is released first.
  open_.erase(upstream.native_handle());
}
