// An HTTP server of the service's own kind on a loopback port, served on a
// thread of its own until the end of the scope.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http_server.h"

namespace testing_support {

struct InProcessServer {
  std::shared_ptr<Server> server;
  std::thread loop;
  int port = 0;

  explicit InProcessServer(Routes routes, const std::string& addr = "127.0.0.1:0") {
    auto r = listenHttp(addr, std::move(routes));
    if (!r.ok()) throw std::runtime_error(r.error().message);
    server = r.value();
    port = boundPort(*server);
    loop = std::thread([this] { serveHttp(*server); });
  }
  ~InProcessServer() {
    stopHttp(*server);
    loop.join();
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;
};

}  // namespace testing_support
