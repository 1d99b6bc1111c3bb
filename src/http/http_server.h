// A small HTTP/1.0 and 1.1 server in clear text: one thread per connection,
// keep-alive, exact-path routes, and the answers the server gives on its own
// (404, 307 to the cleaned path, 431, 400, 413, 503), within limits that no
// client can exhaust for the others.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/http_types.h"

struct Server;  // opaque: only the server unit knows the HTTP library

// Binds and listens on "host:port" (an empty host means every interface,
// IPv6 and IPv4). The error text is the listening failure, e.g.
// "listen tcp :8020: bind: address already in use".
Result<std::shared_ptr<Server>> listenHttp(const std::string& addr, Routes routes, ServerLimits limits = {});

// The port actually bound (useful after listening on port 0).
int boundPort(const Server& server);

// Accepts and serves until the listener fails or stopHttp is called; returns
// the failure. It names the calling thread "accept PORT".
Error serveHttp(Server& server);

// When serveHttp's accept loop last went round: at least once a second while
// it serves, also while it waits for room for a new connection; before
// serving began, when the listener was bound. A tick that grows old means the
// loop is stuck, or never started.
std::chrono::steady_clock::time_point acceptLoopTick(const Server& server);

// Closes the listener so that serveHttp returns, shuts every connection down
// and returns once no connection thread runs any more.
void stopHttp(Server& server);
