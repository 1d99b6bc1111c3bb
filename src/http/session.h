// One HTTP connection, served from its first request to its close: read the
// head (answering 431 and 400 itself), dispatch, settle the body, write the
// answer, then keep the connection for the next request or close it
// gracefully. Internal to the HTTP server.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <string>

#include "http/connection_table.h"
#include "http/http_types.h"

// The memory that request bodies in flight may hold, all sessions together.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : left_(bytes) {}
  // Takes n bytes; false (taking nothing) when fewer are left.
  bool take(std::size_t n);
  void give(std::size_t n) { left_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> left_;
};

// The socket as a session reads it: every byte received counts toward the
// connection's transfer rate.
struct CountingStream {
  boost::asio::ip::tcp::socket& socket;
  ConnectionTable::Slot& slot;

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    std::size_t n = socket.read_some(buffers, ec);
    slot.received(n);
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    std::size_t n = socket.read_some(buffers);
    slot.received(n);
    return n;
  }
};

class Session {
 public:
  using Clock = ConnectionTable::Clock;

  // The socket stays the caller's; it is not closed here.
  Session(boost::asio::ip::tcp::socket& socket, std::string peer, ConnectionTable::Slot& slot,
          const Routes& routes, const ServerLimits& limits, BodyBudget& budget, Clock::time_point accepted);

  // Serves requests until the connection is to be closed.
  void run();

 private:
  struct Exchange;

  bool readHead(Exchange& ex);
  bool awaitRequest(std::size_t& skipped);
  std::size_t skipEmptyLines();
  bool framingAllowed(const Exchange& ex);
  HttpResponse dispatch(Exchange& ex);
  HttpResponse route(HttpRequest& req, std::string_view rawQuery, bool hasQuery);
  Result<std::string> readBody(Exchange& ex, std::size_t limit);
  bool settleBody(Exchange& ex, const HttpResponse& res);
  bool write(const Exchange& ex, const HttpResponse& res, bool keepAlive);
  bool writeAll(std::string_view bytes);
  void refuse(int status, std::string text);
  void closeGracefully();
  std::string bodyError(const boost::system::error_code& ec);
  Clock::time_point answerDeadline(std::size_t bytes) const;

  boost::asio::ip::tcp::socket& socket_;
  CountingStream in_;
  const std::string peer_;
  ConnectionTable::Slot& slot_;
  const Routes& routes_;
  const ServerLimits& limits_;
  BodyBudget& budget_;
  const Clock::time_point accepted_;
  bool first_ = true;  // no request was served yet
  boost::beast::flat_buffer buf_;
};
