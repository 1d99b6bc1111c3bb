// Any bytes sent to the real server with the service's limits and the webhook
// endpoint: an answer or a clean close comes back, and the server keeps
// serving.
//
// So that mutated bodies still get past the signature, the input may carry
// placeholders: "@SIG@" becomes the HMAC-SHA-256 of everything after the first
// blank line (keyed with the secret "fuzz"), "@LEN@" that part's length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "http/http_server.h"
#include "jobs/job_queue.h"
#include "webhook/endpoint.h"

namespace {

constexpr const char* kSecret = "fuzz";

int serverPort() {
  static int port = [] {
    setLogSink([](const std::string&) {});
    static Config cfg;
    cfg.WebhookSecret = kSecret;
    static JobQueue queue;  // nothing consumes: the queue fills, then answers 503
    Routes routes;
    registerWebhook(routes, queue, cfg);
    // The service's own limits, but a short head time so a stalled input does
    // not stall the fuzzer.
    ServerLimits limits;
    limits.requestTimeout = std::chrono::milliseconds(500);
    auto s = listenHttp("127.0.0.1:0", std::move(routes), limits);
    if (!s.ok()) std::abort();
    static std::shared_ptr<Server> server = s.value();
    std::thread([] { serveHttp(*server); }).detach();
    return boundPort(*server);
  }();
  return port;
}

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string withPlaceholders(std::string in) {
  if (in.find('@') == std::string::npos) return in;
  size_t blank = in.find("\r\n\r\n");
  std::string body = blank == std::string::npos ? "" : in.substr(blank + 4);
  std::string head = blank == std::string::npos ? in : in.substr(0, blank + 4);
  replaceAll(head, "@SIG@", hmacSha256Hex(kSecret, body));
  replaceAll(head, "@LEN@", std::to_string(body.size()));
  return head + body;
}

// Sends the bytes, closes the sending side and reads until the server closes.
std::string roundTrip(int port, const std::string& data) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Interrupted, the connection goes on being made; anything else: the server is gone.
    if (errno != EINTR) std::abort();
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) std::abort();
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close early after an error answer
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[65536];
  // libFuzzer's timer signal interrupts waiting: wait again for what is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) std::abort();  // neither an answer nor a close
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) std::abort();
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed, or reset after an answer
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int port = serverPort();
  std::string answer =
      roundTrip(port, withPlaceholders(std::string(reinterpret_cast<const char*>(data), size)));
  // Whatever came back is a sequence of answers; a 5xx is never the server's
  // own (503 is the one exception: the endpoint's for a full queue, the
  // server's when bodies in flight would pass their budget).
  for (size_t at = 0; at < answer.size();) {
    if (answer.compare(at, 7, "HTTP/1.") != 0) std::abort();
    if (answer.size() < at + 12) std::abort();
    if (answer[at + 9] == '5' && answer.compare(at + 9, 3, "503") != 0) std::abort();
    size_t next = answer.find("\r\nHTTP/1.", at + 1);
    if (next == std::string::npos) break;
    at = next + 2;
  }
  return 0;
}
