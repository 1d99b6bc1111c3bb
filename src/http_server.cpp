// The HTTP server: Boost.Beast over blocking Asio sockets, one detached thread
// per connection. Beast parses and serializes; routing, path cleaning, the
// server's own answers, time limits and graceful closing are done here.
#include "http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log.h"
#include "text.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr Clock::time_point kNoDeadline = Clock::time_point::max();
// How long a closing connection keeps reading what the client still sends, so
// that the client reads our answer instead of a reset.
constexpr auto kDrainTime = std::chrono::seconds(1);
// An unread body up to this size is read and dropped to keep the connection;
// a bigger one closes it.
constexpr std::size_t kDiscardLimit = 256 * 1024;

// One connection's read/write deadline. The watchdog shuts the socket down
// when it passes, which ends a blocked synchronous read or write; socket
// time-outs (SO_RCVTIMEO) do not work with Asio's blocking operations, which
// wait again after EAGAIN.
struct Watch {
  int fd = -1;
  Clock::time_point deadline = kNoDeadline;
  bool expired = false;
};

class Watchdog {
 public:
  Watchdog() : thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void add(Watch* w) {
    std::lock_guard lk(mu_);
    watches_.insert(w);
  }
  // After this the fd is never touched again, so the caller may close it.
  void remove(Watch* w) {
    std::lock_guard lk(mu_);
    watches_.erase(w);
  }
  void set(Watch* w, Clock::time_point deadline) {
    bool sooner;
    {
      std::lock_guard lk(mu_);
      w->deadline = deadline;
      sooner = deadline < nextWake_;
    }
    if (sooner) cv_.notify_all();
  }
  // `d` after `from`; a huge limit must not overflow the clock.
  void setAfter(Watch* w, Clock::time_point from, std::chrono::milliseconds d) {
    set(w, d >= std::chrono::duration_cast<std::chrono::milliseconds>(kNoDeadline - from) ? kNoDeadline
                                                                                          : from + d);
  }
  bool expired(const Watch* w) {
    std::lock_guard lk(mu_);
    return w->expired;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      auto now = Clock::now();
      auto next = kNoDeadline;
      for (Watch* w : watches_) {
        if (w->expired) continue;
        if (w->deadline <= now) {
          ::shutdown(w->fd, SHUT_RDWR);
          w->expired = true;
        } else {
          next = std::min(next, w->deadline);
        }
      }
      nextWake_ = next;
      if (next == kNoDeadline)
        cv_.wait(lk);
      else
        cv_.wait_until(lk, next);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Watch*> watches_;
  Clock::time_point nextWake_ = kNoDeadline;
  bool stop_ = false;
  std::thread thread_;  // last: starts after the members it uses
};

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string port = std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}

// RFC 7231 IMF-fixdate, independent of the locale.
std::string httpDate(std::chrono::system_clock::time_point t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm g{};
  gmtime_r(&tt, &g);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[g.tm_wday % 7], g.tm_mday,
                months[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

// False on a '%' not followed by two hexadecimal digits.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The escaping of a URL path: unreserved characters and those that may stand
// in a path segment stay, everything else (including '?') becomes %XX.
std::string escapePath(std::string_view in) {
  return percentEscape(in, "-_.~$&+,/:;=@");
}

// Lexical cleaning of an absolute path: no empty, "." or ".." segments; a
// trailing slash stays.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

// Splits a request target into its raw path and raw query. Origin form
// "/path?query" and absolute form "http://host/path?query" are accepted.
bool splitTarget(std::string_view target, std::string_view& path, std::string_view& query, bool& hasQuery) {
  if (target.empty()) return false;
  if (target[0] != '/') {
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view name = target.substr(0, scheme);
    if (!equalFoldAscii(name, "http") && !equalFoldAscii(name, "https")) return false;
    std::string_view rest = target.substr(scheme + 3);
    std::size_t cut = rest.find_first_of("/?");
    if (cut == 0 || rest.empty()) return false;  // no host
    target = cut == std::string_view::npos ? std::string_view("/") : rest.substr(cut);
    if (target[0] == '?') {
      path = "/";
      query = target.substr(1);
      hasQuery = true;
      return true;
    }
  }
  std::size_t q = target.find('?');
  hasQuery = q != std::string_view::npos;
  path = target.substr(0, q);
  query = hasQuery ? target.substr(q + 1) : std::string_view();
  return true;
}

bool bodyAllowed(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

// The server's own refusals, worded and shaped as Go's server does: status
// text as the body, no trailing line feed.
HttpResponse refusal(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(text);
  r.close = true;
  return r;
}

}  // namespace

struct Server : std::enable_shared_from_this<Server> {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  tcp protocol = tcp::v4();
  std::string localText;  // "[::]:8020", for accept errors
  int port = 0;
  Routes routes;
  ServerLimits limits;

  std::mutex mu;  // guards the fields below and the acceptor's closing
  std::condition_variable cv;
  std::size_t active = 0;
  bool stopped = false;

  Watchdog watchdog;  // last: destroyed (joined) first
};

namespace {

// One connection: its socket, buffer and deadline.
struct Conn {
  Server& srv;
  tcp::socket& sock;
  Watch& watch;
  std::string peer;
  beast::flat_buffer buf;

  void deadlineIn(std::chrono::milliseconds d) { srv.watchdog.setAfter(&watch, Clock::now(), d); }
  void noDeadline() { srv.watchdog.set(&watch, kNoDeadline); }
  bool expired() { return srv.watchdog.expired(&watch); }
};

bool writeAll(Conn& c, std::string_view bytes) {
  error_code ec;
  c.deadlineIn(c.srv.limits.bodyTimeout);
  asio::write(c.sock, asio::buffer(bytes.data(), bytes.size()), ec);
  c.noDeadline();
  return !ec;
}

bool writeResponse(Conn& c, const HttpResponse& r, unsigned version, bool headRequest, bool close) {
  http::response<http::string_body> res;
  res.version(version);
  int status = r.status;
  if (status < 100 || status > 999) status = 500;
  res.result(static_cast<unsigned>(status));
  if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown)
    res.reason("status code " + std::to_string(status));
  bool hasDate = false;
  for (const auto& [name, value] : r.headers) {
    // Framing is the server's: it sets the length and the connection field.
    if (equalFoldAscii(name, "content-length") || equalFoldAscii(name, "transfer-encoding") ||
        equalFoldAscii(name, "connection"))
      continue;
    if (equalFoldAscii(name, "date")) hasDate = true;
    res.insert(name, value);
  }
  if (!hasDate) res.set(http::field::date, httpDate(std::chrono::system_clock::now()));
  if (bodyAllowed(status)) {
    res.body() = r.body;
    res.content_length(r.body.size());
  }
  res.keep_alive(!close);

  error_code ec;
  c.deadlineIn(c.srv.limits.bodyTimeout);
  http::response_serializer<http::string_body> sr{res};
  if (headRequest)
    http::write_header(c.sock, sr, ec);
  else
    http::write(c.sock, sr, ec);
  c.noDeadline();
  return !ec;
}

// Stops sending, then reads and drops what the client still sends for a
// moment, so the close does not turn into a reset that destroys our answer.
void closeGracefully(Conn& c) {
  error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  c.deadlineIn(kDrainTime);
  char sink[16384];
  while (!ec) c.sock.read_some(asio::buffer(sink), ec);
}

void refuse(Conn& c, int status, std::string text) {
  writeResponse(c, refusal(status, std::move(text)), 11, false, true);
  closeGracefully(c);
}

// Waits for the first byte of the next request. The head's deadline runs
// from the start of the request: from the accept for the first one, from
// its first byte for later ones (until then the idle limit applies).
bool awaitRequest(Conn& c, bool first, Clock::time_point accepted) {
  const ServerLimits& lim = c.srv.limits;
  if (c.buf.size() == 0) {
    if (first)
      c.srv.watchdog.setAfter(&c.watch, accepted, lim.requestTimeout);
    else
      c.deadlineIn(lim.idleTimeout);
    error_code ec;
    std::size_t n = c.sock.read_some(c.buf.prepare(4096), ec);
    if (ec) return false;  // closed, reset or idle too long: nothing to answer
    c.buf.commit(n);
  }
  if (!first) c.deadlineIn(lim.requestTimeout);
  return true;
}

enum class BodyState { Unread, Done, Broken };

using Parser = http::request_parser<http::string_body>;

std::string bodyError(Conn& c, const error_code& ec) {
  if (c.expired()) return "i/o timeout";
  if (ec == http::error::partial_message || ec == asio::error::eof) return "unexpected EOF";
  return lowerFirst(ec.message());
}

BodyRead readBody(Conn& c, Parser& p, BodyState& state, bool& continueSent, bool expectContinue,
                  std::size_t limit) {
  BodyRead out;
  if (state != BodyState::Unread) {
    out.outcome = BodyRead::Outcome::Failed;
    out.error = "http: body already read";
    return out;
  }
  if (p.is_done()) {
    state = BodyState::Done;
    out.body = std::move(p.get().body());
    return out;
  }
  if (auto len = p.content_length(); len && *len > limit) {
    // Refused before a byte of it is read; the connection cannot be reused.
    state = BodyState::Broken;
    out.outcome = BodyRead::Outcome::TooLarge;
    return out;
  }
  if (expectContinue && !continueSent) {
    continueSent = true;
    if (!writeAll(c, "HTTP/1.1 100 Continue\r\n\r\n")) {
      state = BodyState::Broken;
      out.outcome = BodyRead::Outcome::Failed;
      out.error = "write 100 Continue failed";
      return out;
    }
  }
  p.body_limit(static_cast<std::uint64_t>(limit));
  error_code ec;
  c.deadlineIn(c.srv.limits.bodyTimeout);
  try {
    http::read(c.sock, c.buf, p, ec);
  } catch (const std::exception& e) {
    c.noDeadline();
    state = BodyState::Broken;
    out.outcome = BodyRead::Outcome::Failed;
    out.error = lowerFirst(e.what());
    return out;
  }
  c.noDeadline();
  if (ec == http::error::body_limit) {
    state = BodyState::Broken;
    out.outcome = BodyRead::Outcome::TooLarge;
    return out;
  }
  if (ec) {
    state = BodyState::Broken;
    out.outcome = BodyRead::Outcome::Failed;
    out.error = bodyError(c, ec);
    return out;
  }
  state = BodyState::Done;
  out.body = std::move(p.get().body());
  return out;
}

// The answer for a parsed head: the server's own (307, 404) or the route's.
HttpResponse route(Conn& c, HttpRequest& req, std::string_view rawQuery, bool hasQuery) {
  std::string clean = cleanPath(req.path);
  if (clean != req.path && req.method != "CONNECT") {
    HttpResponse r = emptyAnswer(307);
    std::string location = escapePath(clean);
    if (hasQuery && !rawQuery.empty()) location += "?" + std::string(rawQuery);
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
  auto it = c.srv.routes.exact.find(req.path);
  if (it == c.srv.routes.exact.end()) return plainText(404, "404 page not found");
  try {
    return it->second(req);
  } catch (const std::exception& e) {
    logLine("http: panic serving " + c.peer + ": " + e.what());
  } catch (...) {
    logLine("http: panic serving " + c.peer + ": unknown exception");
  }
  HttpResponse r = plainText(500, "internal error");
  r.close = true;
  return r;
}

// Serves one request; false when the connection is to be closed.
bool serveRequest(Conn& c, bool first, Clock::time_point accepted) {
  const ServerLimits& lim = c.srv.limits;
  if (!awaitRequest(c, first, accepted)) return false;

  Parser p;
  p.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(lim.headerBytes, std::numeric_limits<std::uint32_t>::max())));
  // The body's limit is the handler's, checked when it reads the body.
  p.body_limit(boost::none);
  error_code ec;
  std::size_t headBytes = 0;
  bool fieldTooLong = false;
  try {
    headBytes = http::read_header(c.sock, c.buf, p, ec);
  } catch (const std::length_error&) {
    // Beast cannot store a single field this long.
    fieldTooLong = true;
  }
  c.noDeadline();
  if (fieldTooLong || ec == http::error::header_limit || (!ec && headBytes > lim.headerBytes)) {
    refuse(c, 431, "431 Request Header Fields Too Large");
    return false;
  }
  if (ec) {
    // A head cut short by the client, the network or the time limit gets no
    // answer; a malformed one does.
    bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                     ec != http::error::partial_message && ec != http::error::end_of_stream;
    if (malformed && !c.expired()) refuse(c, 400, "400 Bad Request");
    return false;
  }

  auto& head = p.get();
  unsigned version = head.version();  // Beast takes 1.0 and 1.1 only

  HttpRequest req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.peer = c.peer;
  for (const auto& f : head) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  bool headRequest = req.method == "HEAD";
  bool expectContinue = version == 11 && equalFoldAscii(req.header("Expect"), "100-continue");

  HttpResponse res;
  BodyState bodyState = BodyState::Unread;
  bool continueSent = false;
  if (req.target == "*" && req.method == "OPTIONS") {
    res = emptyAnswer(200);
  } else {
    std::string_view rawPath, rawQuery;
    bool hasQuery = false;
    if (!splitTarget(req.target, rawPath, rawQuery, hasQuery) || !percentDecode(rawPath, req.path)) {
      refuse(c, 400, "400 Bad Request");
      return false;
    }
    req.readBody = [&](std::size_t limit) {
      return readBody(c, p, bodyState, continueSent, expectContinue, limit);
    };
    res = route(c, req, rawQuery, hasQuery);
    req.readBody = nullptr;
  }

  bool close = res.close || !p.keep_alive();
  for (const auto& [name, value] : res.headers)
    if (equalFoldAscii(name, "connection") && value.find("close") != std::string::npos) close = true;
  if (bodyState == BodyState::Broken) close = true;
  if (!close && bodyState == BodyState::Unread && !p.is_done()) {
    // Keep the connection only when the unread body is small enough to drop;
    // a client waiting for "100 Continue" may or may not send it, so close.
    auto len = p.content_length();
    if ((expectContinue && !continueSent) || (len && *len > kDiscardLimit)) {
      close = true;
    } else {
      BodyRead dropped = readBody(c, p, bodyState, continueSent, false, kDiscardLimit);
      if (dropped.outcome != BodyRead::Outcome::Ok) close = true;
    }
  }

  if (!writeResponse(c, res, version, headRequest, close)) return false;
  if (close) {
    closeGracefully(c);
    return false;
  }
  // A big head leaves a big buffer behind; do not keep it for an idle connection.
  if (c.buf.size() == 0 && c.buf.capacity() > 65536) c.buf.shrink_to_fit();
  return true;
}

void serveConnection(const std::shared_ptr<Server>& srv, int fd, std::string peer,
                     Clock::time_point accepted) {
  tcp::socket sock(srv->ioc);
  error_code ec;
  sock.assign(srv->protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  Watch watch;
  watch.fd = fd;
  srv->watchdog.add(&watch);
  try {
    Conn c{*srv, sock, watch, std::move(peer), {}};
    for (bool first = true; serveRequest(c, first, accepted); first = false) {
    }
  } catch (...) {
    // Nothing from one connection may end the process.
  }
  srv->watchdog.remove(&watch);
  sock.close(ec);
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

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldAscii(k, name)) return v;
  return "";
}

HttpResponse plainText(int status, std::string_view message) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(message) + "\n";
  return r;
}

HttpResponse emptyAnswer(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

void addRoute(Routes& routes, std::string path, Handler handler) {
  routes.exact.insert_or_assign(std::move(path), std::move(handler));
}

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

  auto srv = std::make_shared<Server>();
  srv->routes = std::move(routes);
  srv->limits = limits;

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
  srv->localText = endpointText(local);
  return srv;
}

int boundPort(const Server& server) {
  return server.port;
}

Error serveHttp(Server& server) {
  std::shared_ptr<Server> srv = server.shared_from_this();
  const int listenFd = srv->acceptor.native_handle();
  Duration delay{0};
  std::optional<Error> failure;
  for (;;) {
    {
      std::unique_lock lk(srv->mu);
      srv->cv.wait(lk, [&] {
        return srv->stopped || srv->limits.maxConnections == 0 || srv->active < srv->limits.maxConnections;
      });
      if (srv->stopped) break;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      std::unique_lock lk(srv->mu);
      if (srv->stopped) break;
      std::string text = "accept tcp " + srv->localText + ": accept4: " + errnoText(e);
      if (!transientAcceptError(e)) {
        failure = makeError(text);
        break;
      }
      delay = delay.count() == 0 ? Duration(std::chrono::milliseconds(5)) : delay * 2;
      delay = std::min<Duration>(delay, std::chrono::seconds(1));
      logLine("http: Accept error: " + text + "; retrying in " + formatDuration(delay));
      srv->cv.wait_for(lk, delay, [&] { return srv->stopped; });
      continue;
    }
    delay = Duration(0);
    tcp::endpoint peerEp;
    if (len <= peerEp.capacity()) {
      std::memcpy(peerEp.data(), &ss, len);
      peerEp.resize(len);
    }
    std::string peer = endpointText(peerEp);
    auto accepted = Clock::now();
    {
      std::lock_guard lk(srv->mu);
      ++srv->active;
    }
    try {
      std::thread([srv, fd, peer, accepted] {
        if (srv->limits.connectionOpened) srv->limits.connectionOpened();
        serveConnection(srv, fd, peer, accepted);
        if (srv->limits.connectionClosed) srv->limits.connectionClosed();
        {
          std::lock_guard lk(srv->mu);
          --srv->active;
        }
        srv->cv.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      ::close(fd);
      {
        std::lock_guard lk(srv->mu);
        --srv->active;
      }
      logLine("http: cannot serve " + peer + ": " + e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::lock_guard lk(srv->mu);
  error_code ec;
  srv->acceptor.close(ec);
  if (failure) return *failure;
  return makeError("http: Server closed");
}

void stopHttp(Server& server) {
  {
    std::lock_guard lk(server.mu);
    server.stopped = true;
    // Closing alone would not wake a thread blocked in accept; shutting the
    // listening socket down does (accept fails with EINVAL).
    if (server.acceptor.is_open()) ::shutdown(server.acceptor.native_handle(), SHUT_RDWR);
  }
  server.cv.notify_all();
}
