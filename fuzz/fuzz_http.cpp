// Any bytes sent to the real server with the service's limits and the webhook
// endpoint: an answer or a clean close comes back, and the server keeps serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "endpoint.h"
#include "http_server.h"
#include "log.h"
#include "worker.h"

namespace {

int serverPort() {
  static int port = [] {
    setLogSink([](const std::string&) {});
    Config cfg;
    cfg.WebhookSecret = "fuzz";
    static Worker worker(cfg);  // nothing consumes: the queue fills and answers 503
    static Config kept = cfg;
    Routes routes;
    registerWebhook(routes, worker, kept);
    ServerLimits limits;
    limits.requestTimeout = std::chrono::milliseconds(500);
    auto s = listenHttp("127.0.0.1:0", std::move(routes), limits);
    if (!s.ok()) std::abort();
    static std::shared_ptr<Server> server = s.value;
    std::thread([] { serveHttp(*server); }).detach();
    return boundPort(*server);
  }();
  return port;
}

// Sends the bytes, closes the sending side and reads until the server closes.
std::string roundTrip(int port, const uint8_t* data, size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();  // the server is gone
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early after an error answer
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) std::abort();  // neither an answer nor a close
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int port = serverPort();
  std::string answer = roundTrip(port, data, size);
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) std::abort();
  return 0;
}
