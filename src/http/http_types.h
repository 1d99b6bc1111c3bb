// What the HTTP server and its routes exchange: the request, the answer, the
// routes and the server's limits. The server and its sessions both use these;
// neither needs the other's header for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

struct HttpRequest {
  std::string method;
  std::string target;                                        // as sent
  std::string path;                                          // percent-escapes decoded, without the query
  std::string peer;                                          // "127.0.0.1:40312" or "[::1]:40312"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent

  // The first value of a header, names compared ignoring case; "" when missing.
  std::string header(std::string_view name) const;

  // Reads the whole body, refusing one longer than `limit` bytes without reading
  // the rest (the error is then kBodyTooLarge) or one that the server has no
  // memory left for (kServerBusy). Set by the server; call at most once.
  // bodyRefusal gives the answer to a failed read.
  std::function<Result<std::string>(std::size_t limit)> readBody;
};

// The texts of a failed body read; its code tells them apart
// (ErrorCode::TooLarge, ErrorCode::Busy).
inline constexpr std::string_view kBodyTooLarge = "request body too large";
// The body would take the bodies in flight past ServerLimits::bodyBudget.
inline constexpr std::string_view kServerBusy = "server busy";

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>>
      headers;  // Date and Content-Length are added by the server
  std::string body;
  bool close = false;  // close the connection (gracefully) after this answer
};

// A plain-text refusal: "text/plain; charset=utf-8", nosniff, message + "\n".
HttpResponse plainText(int status, std::string_view message);

// An answer with no body and no content type (Content-Length: 0).
HttpResponse emptyAnswer(int status);

// The answer to a body that could not be read: 413 past the limit, 503 past
// the budget for bodies in flight, else 400 with the error's text. It closes
// the connection, which holds an unknown rest of the body.
HttpResponse bodyRefusal(const Error& error);

using Handler = std::function<HttpResponse(HttpRequest&)>;

struct Routes {
  std::map<std::string, Handler, std::less<>> exact;  // path -> handler, exact match on the decoded path
};

void addRoute(Routes& routes, std::string path, Handler handler);

struct ServerLimits {
  std::size_t headerBytes = 1024 * 1024 + 4096;                         // request line plus header fields
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);  // to send one complete request head
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);  // keep-alive connection with no request
  std::chrono::milliseconds bodyTimeout = std::chrono::minutes(5);  // to send one body, or to take one answer
  // Served at once (0: no limit), and never more than the open-file limit
  // allows beside descriptorReserve. When all are taken, a new connection
  // closes the one idle longest on keep-alive (once idle for evictIdleAfter,
  // as its client may be about to reuse it), else the one whose request head
  // has been incomplete longest (once so for evictHeadAfter); until then it
  // waits.
  std::size_t maxConnections = 4096;
  std::size_t maxConnectionsPerPeer = 1024;  // from one IPv4 address or IPv6 /64; 0: no limit
  std::chrono::milliseconds evictIdleAfter = std::chrono::seconds(2);
  std::chrono::milliseconds evictHeadAfter = std::chrono::milliseconds(250);
  std::size_t descriptorReserve = 256;  // open files kept free for jobs
  // Heads and bodies must arrive at this rate (bytes per second, 0: any)
  // once slowStart has passed since they began; answers get as long to be taken.
  std::size_t minBytesPerSecond = 1024;
  std::chrono::milliseconds slowStart = std::chrono::seconds(20);
  std::size_t bodyBudget = 256 * 1024 * 1024;  // request bodies held at once, all connections together
  // Told, from the connection's thread, as serving a connection begins and
  // when it has ended (the operator's gauge); unset, nobody is.
  std::function<void()> connectionOpened;
  std::function<void()> connectionClosed;
};
