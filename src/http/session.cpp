#include "http/session.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// How long a closing connection keeps reading what the client still sends, so
// that the client reads our answer instead of a reset.
constexpr auto kDrainTime = std::chrono::seconds(1);
// An unread body up to this size is read and dropped to keep the connection;
// a bigger one closes it.
constexpr std::size_t kDiscardLimit = 256 * 1024;

using Parser = http::request_parser<http::string_body>;
using Phase = ConnectionTable::Phase;
constexpr auto kNoDeadline = ConnectionTable::Clock::time_point::max();

ConnectionTable::Clock::time_point in(std::chrono::milliseconds d) {
  return ConnectionTable::Slot::after(ConnectionTable::Clock::now(), d);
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

// The answer asks for the connection to be closed in a header of its own.
bool asksToClose(const HttpResponse& res) {
  for (const auto& [name, value] : res.headers)
    if (equalFoldAscii(name, "connection") && value.find("close") != std::string::npos) return true;
  return false;
}

// A body allows no further request on the connection once a read of it was
// refused or failed: the rest of it is unknown.
enum class BodyState { Unread, Done, Broken };

}  // namespace

bool BodyBudget::take(std::size_t n) {
  std::size_t left = left_.load(std::memory_order_relaxed);
  do {
    if (left < n) return false;
  } while (!left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
  return true;
}

namespace {

// What one request's body holds of the budget, given back when the request is done with.
class BudgetShare {
 public:
  explicit BudgetShare(BodyBudget& budget) : budget_(budget) {}
  ~BudgetShare() { release(); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  void release() {
    budget_.give(held_);
    held_ = 0;
  }
  // Holds n bytes in all; false when the budget has not that much left.
  bool hold(std::size_t n) {
    if (n <= held_) return true;
    if (!budget_.take(n - held_)) return false;
    held_ = n;
    return true;
  }

 private:
  BodyBudget& budget_;
  std::size_t held_ = 0;
};

}  // namespace

// One request and what became of it.
struct Session::Exchange {
  explicit Exchange(BodyBudget& budget) : share(budget) {}
  // Answered: the body's memory and its part of the budget go back before a
  // slow close can hold them.
  void done() {
    std::string().swap(parser.get().body());
    share.release();
  }
  Parser parser;
  BudgetShare share;  // the body's part of the budget
  HttpRequest request;
  unsigned version = 11;
  bool headRequest = false;
  bool expectContinue = false;  // the client waits for "100 Continue" before it sends the body
  bool continueSent = false;
  BodyState body = BodyState::Unread;
  std::string_view rawQuery;  // into request.target
  bool hasQuery = false;
};

Session::Session(asio::ip::tcp::socket& socket, std::string peer, ConnectionTable::Slot& slot,
                 const Routes& routes, const ServerLimits& limits, BodyBudget& budget,
                 Clock::time_point accepted)
    : socket_(socket),
      in_{socket, slot},
      peer_(std::move(peer)),
      slot_(slot),
      routes_(routes),
      limits_(limits),
      budget_(budget),
      accepted_(accepted) {}

void Session::run() {
  for (;; first_ = false) {
    Exchange ex(budget_);
    if (!readHead(ex)) return;
    HttpResponse res = dispatch(ex);
    const bool keepAlive = settleBody(ex, res);
    if (!write(ex, res, keepAlive)) return;
    ex.done();
    if (!keepAlive) return closeGracefully();
    // A big head leaves a big buffer behind; do not keep it for an idle connection.
    if (buf_.size() == 0 && buf_.capacity() > 65536) buf_.shrink_to_fit();
  }
}

// Waits for the first byte of the next request line. Empty lines before it
// are ignored (RFC 9112, section 2.2) but count toward the head's size, in
// `skipped`. The head's deadline runs from the start of the request: from the
// accept for the first one, from its first byte for later ones (until then
// the idle limit applies). False when the client went or the time ran out.
bool Session::awaitRequest(std::size_t& skipped) {
  if (first_)
    slot_.deadline(ConnectionTable::Slot::after(accepted_, limits_.requestTimeout));
  else if (buf_.size() == 0)
    slot_.enter(Phase::Idle, in(limits_.idleTimeout));
  for (;;) {
    skipped += skipEmptyLines();
    if (skipped > limits_.headerBytes) return true;  // to be refused as too long a head
    // Anything but a lone CR (whose LF may still come) begins the request line.
    const auto* p = static_cast<const char*>(buf_.data().data());
    if (buf_.size() > 1 || (buf_.size() == 1 && p[0] != '\r')) break;
    error_code ec;
    std::size_t n = in_.read_some(buf_.prepare(4096), ec);
    if (ec) return false;  // closed, reset or idle too long: nothing to answer
    buf_.commit(n);
  }
  if (!first_) slot_.enter(Phase::Head, in(limits_.requestTimeout));
  return true;
}

// Drops the empty lines at the start of the buffer; how many bytes they were.
std::size_t Session::skipEmptyLines() {
  const auto* p = static_cast<const char*>(buf_.data().data());
  const std::size_t n = buf_.size();
  std::size_t i = 0;
  while (i < n && (p[i] == '\n' || (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n')))
    i += p[i] == '\n' ? 1 : 2;
  buf_.consume(i);
  return i;
}

// RFC 9112: the body's length must be known, so a Transfer-Encoding other
// than a final chunked, or one in HTTP/1.0, is refused; and an HTTP/1.1
// request names its Host once, any request at most once.
bool Session::framingAllowed(const Exchange& ex) {
  const auto& head = ex.parser.get();
  if (head.count(http::field::transfer_encoding) > 0 && (ex.version < 11 || !ex.parser.chunked()))
    return false;
  const std::size_t hosts = head.count(http::field::host);
  return hosts == 1 || (hosts == 0 && ex.version < 11);
}

// Reads and checks the next request's head; false when there is none to
// serve (the client went, the time ran out, or the head was refused).
bool Session::readHead(Exchange& ex) {
  std::size_t skipped = 0;
  if (!awaitRequest(skipped)) return false;
  if (skipped > limits_.headerBytes) {
    refuse(431, "431 Request Header Fields Too Large");
    return false;
  }
  const std::size_t headLimit = limits_.headerBytes - skipped;
  Parser& p = ex.parser;
  p.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(headLimit, std::numeric_limits<std::uint32_t>::max())));
  // The body's limit is the handler's, checked when it reads the body.
  p.body_limit(boost::none);
  error_code ec;
  std::size_t headBytes = 0;
  bool fieldTooLong = false;
  try {
    headBytes = http::read_header(in_, buf_, p, ec);
  } catch (const std::length_error&) {
    // Beast cannot store a single field this long.
    fieldTooLong = true;
  }
  slot_.enter(Phase::Busy, kNoDeadline);
  if (fieldTooLong || ec == http::error::header_limit || (!ec && headBytes > headLimit)) {
    refuse(431, "431 Request Header Fields Too Large");
    return false;
  }
  if (ec) {
    // A head cut short by the client, the network or the time limit gets no
    // answer; a malformed one does.
    bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                     ec != http::error::partial_message && ec != http::error::end_of_stream;
    if (malformed && !slot_.expired()) refuse(400, "400 Bad Request");
    return false;
  }

  const auto& head = p.get();
  ex.version = head.version();  // Beast takes 1.0 and 1.1 only
  if (!framingAllowed(ex)) {
    refuse(400, "400 Bad Request");
    return false;
  }
  HttpRequest& req = ex.request;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.peer = peer_;
  for (const auto& f : head) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  ex.headRequest = req.method == "HEAD";
  ex.expectContinue = ex.version == 11 && equalFoldAscii(req.header("Expect"), "100-continue");

  if (req.target == "*" && req.method == "OPTIONS") return true;
  std::string_view rawPath;
  if (!splitTarget(req.target, rawPath, ex.rawQuery, ex.hasQuery) || !percentDecode(rawPath, req.path)) {
    refuse(400, "400 Bad Request");
    return false;
  }
  return true;
}

// The answer to a parsed head: the server's own or the route's, which may
// read the body meanwhile.
HttpResponse Session::dispatch(Exchange& ex) {
  HttpRequest& req = ex.request;
  if (req.target == "*" && req.method == "OPTIONS") return emptyAnswer(200);
  req.readBody = [this, &ex](std::size_t limit) { return readBody(ex, limit); };
  HttpResponse res = route(req, ex.rawQuery, ex.hasQuery);
  req.readBody = nullptr;
  return res;
}

// The server's own answers (307 to the cleaned path, 404) or the route's.
HttpResponse Session::route(HttpRequest& req, std::string_view rawQuery, bool hasQuery) {
  std::string clean = cleanPath(req.path);
  if (clean != req.path && req.method != "CONNECT") {
    HttpResponse r = emptyAnswer(307);
    std::string location = escapePath(clean);
    if (hasQuery && !rawQuery.empty()) location += "?" + std::string(rawQuery);
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
  auto it = routes_.exact.find(req.path);
  if (it == routes_.exact.end()) return plainText(404, "404 page not found");
  try {
    return it->second(req);
  } catch (const std::exception& e) {
    logLine("http: panic serving " + peer_ + ": " + e.what());
  } catch (...) {
    logLine("http: panic serving " + peer_ + ": unknown exception");
  }
  HttpResponse r = plainText(500, "internal error");
  r.close = true;
  return r;
}

std::string Session::bodyError(const error_code& ec) {
  if (slot_.expired()) return "i/o timeout";
  if (ec == http::error::partial_message || ec == asio::error::eof) return "unexpected EOF";
  return lowerFirst(ec.message());
}

Result<std::string> Session::readBody(Exchange& ex, std::size_t limit) {
  Parser& p = ex.parser;
  if (ex.body != BodyState::Unread) return makeError("http: body already read");
  if (p.is_done()) {
    ex.body = BodyState::Done;
    return std::move(p.get().body());
  }
  // From here on, a failure leaves an unknown rest of the body on the connection.
  ex.body = BodyState::Broken;
  // Refused before a byte of it is read.
  if (auto len = p.content_length(); len && *len > limit)
    return codedError(ErrorCode::TooLarge, std::string(kBodyTooLarge));
  if (ex.expectContinue && !ex.continueSent) {
    ex.continueSent = true;
    if (!writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return makeError("write 100 Continue failed");
  }
  p.body_limit(static_cast<std::uint64_t>(limit));
  slot_.enter(Phase::Body, in(limits_.bodyTimeout));
  error_code ec;
  bool overBudget = false;
  try {
    while (!ec && !p.is_done()) {
      http::read_some(in_, buf_, p, ec);
      overBudget = !ec && !ex.share.hold(p.get().body().size());
      if (overBudget) break;
    }
  } catch (const std::exception& e) {
    slot_.enter(Phase::Busy, kNoDeadline);
    return makeError(lowerFirst(e.what()));
  }
  slot_.enter(Phase::Busy, kNoDeadline);
  if (overBudget) return codedError(ErrorCode::Busy, std::string(kServerBusy));
  if (ec == http::error::body_limit) return codedError(ErrorCode::TooLarge, std::string(kBodyTooLarge));
  if (ec) return makeError(bodyError(ec));
  ex.body = BodyState::Done;
  return std::move(p.get().body());
}

// Whether the connection can carry another request after this answer: the
// client and the handler allow it, and the request's body has been read to
// its end, or is small enough to read and drop now.
bool Session::settleBody(Exchange& ex, const HttpResponse& res) {
  if (res.close || !ex.parser.keep_alive() || asksToClose(res)) return false;
  switch (ex.body) {
    case BodyState::Broken:
      return false;
    case BodyState::Done:
      return true;
    case BodyState::Unread:
      break;
  }
  if (ex.parser.is_done()) return true;
  // A client waiting for "100 Continue" may or may not send the body: close.
  if (ex.expectContinue && !ex.continueSent) return false;
  if (auto len = ex.parser.content_length(); len && *len > kDiscardLimit) return false;
  return readBody(ex, kDiscardLimit).ok();
}

// An answer gets as long to be taken as a request to be sent: the time
// before the minimum rate applies, and then that rate, within the body's limit.
Session::Clock::time_point Session::answerDeadline(std::size_t bytes) const {
  auto d = limits_.bodyTimeout;
  if (limits_.minBytesPerSecond != 0) {
    auto atRate =
        limits_.slowStart + std::chrono::milliseconds(std::min<std::size_t>(bytes, std::size_t{1} << 40) *
                                                      1000 / limits_.minBytesPerSecond);
    d = std::min(d, atRate);
  }
  return in(d);
}

bool Session::writeAll(std::string_view bytes) {
  error_code ec;
  slot_.deadline(answerDeadline(bytes.size()));
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  slot_.deadline(kNoDeadline);
  return !ec;
}

namespace {

http::response<http::string_body> message(const HttpResponse& r, unsigned version, bool keepAlive) {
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
  res.keep_alive(keepAlive);
  return res;
}

}  // namespace

bool Session::write(const Exchange& ex, const HttpResponse& res, bool keepAlive) {
  auto msg = message(res, ex.version, keepAlive);
  error_code ec;
  slot_.deadline(answerDeadline(res.body.size() + 1024));
  http::response_serializer<http::string_body> sr{msg};
  if (ex.headRequest)
    http::write_header(socket_, sr, ec);
  else
    http::write(socket_, sr, ec);
  slot_.deadline(kNoDeadline);
  return !ec;
}

// Answers with the server's own refusal and closes.
void Session::refuse(int status, std::string text) {
  auto msg = message(refusal(status, std::move(text)), 11, false);
  error_code ec;
  slot_.deadline(answerDeadline(msg.body().size() + 1024));
  http::write(socket_, msg, ec);
  slot_.deadline(kNoDeadline);
  closeGracefully();
}

// Stops sending, then reads and drops what the client still sends for a
// moment, so the close does not turn into a reset that destroys our answer.
void Session::closeGracefully() {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return;
  slot_.deadline(in(kDrainTime));
  char sink[16384];
  while (!ec) socket_.read_some(asio::buffer(sink), ec);
}
