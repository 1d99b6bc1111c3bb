// One HTTP connection, served from its first request to its close: read the
// head (answering 431 and 400 itself), dispatch, settle the body, write the
// answer, then keep the connection for the next request or close it
// gracefully. Internal to the HTTP server.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <string>

#include "connection_table.h"
#include "http_server.h"

class Session {
 public:
  using Clock = ConnectionTable::Clock;

  // The socket stays the caller's; it is not closed here.
  Session(boost::asio::ip::tcp::socket& socket, std::string peer, ConnectionTable::Slot& slot,
          const Routes& routes, const ServerLimits& limits, Clock::time_point accepted);

  // Serves requests until the connection is to be closed.
  void run();

 private:
  struct Exchange;

  bool readHead(Exchange& ex);
  bool awaitRequest();
  HttpResponse dispatch(Exchange& ex);
  HttpResponse route(HttpRequest& req, std::string_view rawQuery, bool hasQuery);
  Result<std::string> readBody(Exchange& ex, std::size_t limit);
  bool settleBody(Exchange& ex, const HttpResponse& res);
  bool write(const Exchange& ex, const HttpResponse& res, bool keepAlive);
  bool writeAll(std::string_view bytes);
  void refuse(int status, std::string text);
  void closeGracefully();
  std::string bodyError(const boost::system::error_code& ec);

  boost::asio::ip::tcp::socket& socket_;
  const std::string peer_;
  ConnectionTable::Slot& slot_;
  const Routes& routes_;
  const ServerLimits& limits_;
  const Clock::time_point accepted_;
  bool first_ = true;  // no request was served yet
  boost::beast::flat_buffer buf_;
};
