/*
 * Drives the HTTP server over real loopback sockets and checks what a client sees: status lines,
 * headers, bodies and when a connection closes. A test usually starts a route table with
 * ServedRoutes, then talks to its port through httpExchange for a single request, or through a
 * Connection when several steps matter. Tests of limits set fields of ServerLimits so that
 * timeouts, evictions and refusals come quickly. Where a handler must be held at a known point, a
 * gate shared with the server's threads blocks it, and the test waits for its entry before going
 * on. Startup and shutdown are checked by calling listenHttp, serveHttp and stopHttp directly.
 */
#include "http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Reads at most 1024 bytes. A failed read becomes an answer through bodyRefusal: the tests expect
// 413 for a body over the limit and 400 for one cut short.
HttpResponse bodyHandler(HttpRequest& req) {
  Result<std::string> b = req.readBody(1024);
  if (!b.ok()) return bodyRefusal(b.error());
  return plainText(200, "got " + b.value());
}

// The handlers echo what the server parsed, so a test can check the method, path, header or peer
// from the answer alone. /ignore leaves any body unread, which makes the server deal with it.
Routes testRoutes() {
  Routes routes;
  addRoute(routes, "/gitea-webhook", [](HttpRequest& req) {
    return plainText(200, req.method + " " + req.path + " event=" + req.header("x-gitea-event"));
  });
  addRoute(routes, "/peer", [](HttpRequest& req) { return plainText(200, req.peer); });
  addRoute(routes, "/body", bodyHandler);
  addRoute(routes, "/ignore", [](HttpRequest&) { return emptyAnswer(202); });
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void, which is no HttpResponse.
  addRoute(routes, "/throw", [](HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
  return routes;
}

// By default the request asks for a close. Passing "" leaves the Connection header out, which
// keeps an HTTP/1.1 connection open. Other extra headers must each end in CRLF, since the blank
// line follows directly.
std::string get(const std::string& target, const std::string& extra = "Connection: close\r\n") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Gives the client's own end of the connection, which is the port /peer must report. The storage
// type has room for either address family, and the family filled in decides how it is read.
int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

struct AnswerCase {
  const char* name;
  std::string request;
  int status;
  std::string body;
  // Only the headers listed are compared; others in the reply do not fail the case.
  std::vector<std::pair<std::string, std::string>> headers;  // expected, names lower-case
  bool closes;
};

TEST(HttpServer, AnswersRequests) {
  const std::string plain = "text/plain; charset=utf-8";
  const std::vector<AnswerCase> cases = {
      {"unknown path",
       get("/nope"),
       404,
       "404 page not found\n",
       {{"content-type", plain}, {"x-content-type-options", "nosniff"}, {"content-length", "19"}},
       true},
      {"trailing slash", get("/gitea-webhook/"), 404, "404 page not found\n", {}, true},
      {"doubled slash",
       get("//gitea-webhook"),
       307,
       "",
       {{"location", "/gitea-webhook"}, {"content-length", "0"}},
       true},
      {"dot-dot keeps the query",
       get("/a/../gitea-webhook?x=1"),
       307,
       "",
       {{"location", "/gitea-webhook?x=1"}},
       true},
      {"dot segment", get("/./gitea-webhook"), 307, "", {{"location", "/gitea-webhook"}}, true},
      {"escaped redirect target is re-escaped",
       get("/x/..//a%3Fb%20c"),
       307,
       "",
       {{"location", "/a%3Fb%20c"}},
       true},
      {"percent-escaped route, first of repeated headers",
       get("/gitea%2Dwebhook?q=%zz", "X-GITEA-EVENT: issues\r\nX-Gitea-Event: push\r\nConnection: close\r\n"),
       200,
       "GET /gitea-webhook event=issues\n",
       {},
       true},
      {"absolute form", get("http://127.0.0.1/gitea-webhook"), 200, "GET /gitea-webhook event=\n", {}, true},
      {"method case kept",
       "get /gitea-webhook HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       200,
       "get /gitea-webhook event=\n",
       {},
       true},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400, "400 Bad Request", {{"connection", "close"}}, true},
      {"bad percent escape",
       "GET /gitea%2-webhook HTTP/1.1\r\nHost: x\r\n\r\n",
       400,
       "400 Bad Request",
       {},
       true},
      {"target not a path",
       "GET gitea-webhook HTTP/1.1\r\nHost: x\r\n\r\n",
       400,
       "400 Bad Request",
       {},
       true},
      {"unsupported version", "GET /gitea-webhook HTTP/2.0\r\n\r\n", 400, "400 Bad Request", {}, true},
      {"throwing handler",
       "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n",
       500,
       "internal error\n",
       {{"connection", "close"}},
       true},
      {"status line of a handler's answer", get("/ignore"), 202, "", {{"content-length", "0"}}, true},
  };
  LogCapture log;  // the throwing handler logs
  ServedRoutes s(testRoutes());
  // Matches the form of the date only, so a weekday that does not belong to the date would still
  // pass.
  const std::regex imfDate("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, so one that ends in a 400 or a 500 cannot disturb the
    // next.
    auto reply = httpExchange(s.port, c.request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(reply->header(name), value) << name;
    EXPECT_EQ(reply->closed, c.closes);
    auto date = reply->header("date");
    ASSERT_TRUE(date.has_value());
    EXPECT_TRUE(std::regex_match(*date, imfDate)) << *date;
    EXPECT_TRUE(reply->header("content-length").has_value());
  }
  // Only the start of the line is checked, because the client's port that follows differs from run
  // to run.
  EXPECT_TRUE(log.has("http: panic serving 127.0.0.1:"));
  EXPECT_EQ(httpExchange(s.port, get("/ignore"))->statusLine, "HTTP/1.1 202 Accepted");
}

// A request head of exactly `total` bytes, its line ends and final blank line included.
std::string headOfSize(std::size_t total) {
  // These three lines take 57 bytes. The subtraction below also sets aside 2 bytes for the final
  // blank line. Sizes are unsigned, so total must leave either no fill or at least 11 bytes, the
  // length of "X-Pad-0: " with its line end.
  std::string head = "GET /gitea-webhook HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  std::size_t fill = total - head.size() - 2;
  for (int i = 0; fill > 0; ++i) {
    std::string name = "X-Pad-" + std::to_string(i) + ": ";
    // With 20000 bytes to fill, the first line takes 8000 and the second the remaining 12000.
    // Cutting 8000 only while 16000 or more remain means that the last line after a cut is never
    // under 8000.
    std::size_t line = fill >= 16000 ? 8000 : fill;  // leaves the last line long enough for its name
    // The name and the line end count toward the line, so it adds exactly `line` bytes to the
    // head.
    head += name + std::string(line - name.size() - 2, 'a') + "\r\n";
    fill -= line;
  }
  return head + "\r\n";
}

TEST(HttpServer, LimitsTheRequestHead) {
  ServedRoutes s(testRoutes());
  // Read from a default ServerLimits, which the server above also runs with, so the test follows
  // the default if it changes.
  const std::size_t limit = ServerLimits{}.headerBytes;

  auto atLimit = httpExchange(s.port, headOfSize(limit));
  ASSERT_TRUE(atLimit.has_value());
  EXPECT_EQ(atLimit->status, 200);

  // One head is a single byte over the limit, spread over several lines; the other passes 70000
  // bytes with one long header. Both must get the same answer.
  for (const std::string& request :
       {headOfSize(limit + 1), get("/gitea-webhook", "X-Big: " + std::string(70000, 'b') + "\r\n")}) {
    auto reply = httpExchange(s.port, request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(reply->body, "431 Request Header Fields Too Large");
    EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(reply->closed);
  }
  // Refusing a head must cost only its own connection.
  EXPECT_EQ(httpExchange(s.port, get("/gitea-webhook"))->status, 200);
}

TEST(HttpServer, KeepsConnectionsAlive) {
  ServedRoutes s(testRoutes());
  {
    Connection c(s.port);
    ASSERT_TRUE(c.send(get("/peer", "")));
    auto first = c.read();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->body, "127.0.0.1:" + std::to_string(localPort(c.fd())) + "\n");
    // HTTP/1.1 connections persist by default, so the server has nothing to announce.
    EXPECT_FALSE(first->header("connection").has_value());
    // Two more, sent at once.
    ASSERT_TRUE(c.send(get("/gitea-webhook", "") + get("/nope", "")));
    // The two reads run left to right, so the replies must arrive in the order the requests were
    // sent: 200 for the known route, then 404.
    auto second = c.read(), third = c.read();
    ASSERT_TRUE(second && third);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(third->status, 404);
  }
  {
    Connection c(s.port);
    // HTTP/1.0 without a Connection header means one request for each connection: the answer names
    // version 1.0 and the server then closes.
    ASSERT_TRUE(c.send("GET /gitea-webhook HTTP/1.0\r\n\r\n"));
    auto reply = c.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->statusLine, "HTTP/1.0 200 OK");
    EXPECT_TRUE(c.waitClosed(2s));
  }
  {
    Connection c(s.port);
    for (int i = 0; i < 2; ++i) {
      // In HTTP/1.0 staying open must be asked for and confirmed in the answer. The second round
      // goes over the same connection, so it fails if the server closed after the first.
      ASSERT_TRUE(c.send("GET /gitea-webhook HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      auto reply = c.read();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->statusLine, "HTTP/1.0 200 OK");
      EXPECT_EQ(reply->header("connection"), "keep-alive");
    }
  }
}

TEST(HttpServer, ReportsIPv6PeersAndUnmapsIPv4OnDualStack) {
  // Held in an optional so that construction can happen inside the try. If the constructor throws,
  // the test is skipped, as a machine may have no IPv6 loopback.
  std::optional<ServedRoutes> v6;
  try {
    v6.emplace(testRoutes(), ServerLimits{}, "[::1]:0");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  {
    Connection c(v6->port, "::1");
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(get("/peer")));
    EXPECT_EQ(c.read()->body, "[::1]:" + std::to_string(localPort(c.fd())) + "\n");
  }
  ServedRoutes every(testRoutes(), ServerLimits{}, ":0");
  for (const char* host : {"127.0.0.1", "::1"}) {
    Connection c(every.port, host);
    ASSERT_TRUE(c.ok()) << host;
    ASSERT_TRUE(c.send(get("/peer")));
    std::string want = std::string(host) == "::1" ? "[::1]:" : "127.0.0.1:";
    EXPECT_EQ(c.read()->body, want + std::to_string(localPort(c.fd())) + "\n");
  }
}

TEST(HttpServer, ReadsBodies) {
  ServedRoutes s(testRoutes());
  struct BodyCase {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // Chunk sizes are hexadecimal: 7d0 is 2000 bytes, over the 1024 that /body reads. The smaller
  // chunked body arrives as 3 and 2 bytes and must be joined to "hello".
  const std::vector<BodyCase> cases = {
      {"content length", postRequest("/body", "hello", {}), 200, "got hello\n"},
      {"chunked",
       "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: "
       "close\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       200, "got hello\n"},
      {"chunked over the limit",
       "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
           std::string(2000, 'x') + "\r\n0\r\n\r\n",
       413, "request body too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = httpExchange(s.port, c.request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    // The oversized chunked request does not ask for a close, so there the server must end the
    // connection by itself.
    EXPECT_TRUE(reply->closed);
  }
}

TEST(HttpServer, RefusesABigContentLengthWithoutWaitingForTheBody) {
  ServedRoutes s(testRoutes());
  Connection c(s.port);
  // Just 10 of the 100000000 announced bytes are sent. A server that waited for the rest before
  // answering would let the read below time out.
  ASSERT_TRUE(c.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nsome of it"));
  auto reply = c.read(5s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(c.waitClosed(2s));
}

TEST(HttpServer, ReportsABodyCutShort) {
  ServedRoutes s(testRoutes());
  Connection c(s.port);
  ASSERT_TRUE(c.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  // Closes only the sending side: the server sees the end of input after 3 of 10 bytes, while the
  // client can still read the answer. Without it the server would go on waiting for the other 7.
  c.shutdownWrite();
  auto reply = c.read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "unexpected EOF\n");
}

TEST(HttpServer, AnswersExpectContinueBeforeReadingTheBody) {
  ServedRoutes s(testRoutes());
  Connection c(s.port);
  // The body is held back until the interim answer arrives. A server that waited for those 5 bytes
  // first would leave both sides waiting.
  ASSERT_TRUE(c.send("POST /body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.send("hello"));
  auto reply = c.read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "got hello\n");
}

TEST(HttpServer, DealsWithABodyTheHandlerDidNotRead) {
  ServedRoutes s(testRoutes());
  {
    Connection c(s.port);
    // Both requests go out together. If the 3 unread bytes were not dropped, the next request line
    // would start with "abcGET" and the second answer would not be 200.
    ASSERT_TRUE(c.send(postRequest("/ignore", "abc", {}, false) + get("/gitea-webhook", "")));
    auto first = c.read(), second = c.read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 202);
    EXPECT_FALSE(first->header("connection").has_value());
    EXPECT_EQ(second->status, 200);
    // Chunked, unread as well.
    ASSERT_TRUE(
        c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
               get("/gitea-webhook", "")));
    // The comma operator runs the left read first, so first is again the answer to the POST.
    first = c.read(), second = c.read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 202);
    EXPECT_EQ(second->status, 200);
  }
  {
    // Too big to drop: answered, then closed.
    Connection c(s.port);
    ASSERT_TRUE(c.send(postRequest("/ignore", std::string(300000, 'z'), {}, false)));
    auto reply = c.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 202);
    // The header warns the client that the connection cannot be used again, since the unread body
    // still stands in the way of the next request.
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(c.waitClosed(3s));
  }
}

TEST(HttpServer, ClosesSlowAndIdleConnections) {
  // Both timeouts are short, while the waits below allow up to 3 seconds, so a slow machine does
  // not fail the test.
  ServerLimits limits;
  limits.requestTimeout = 200ms;
  limits.idleTimeout = 200ms;
  ServedRoutes s(testRoutes(), limits);
  {
    // Half a head, then nothing.
    Connection c(s.port);
    ASSERT_TRUE(c.send("GET /gitea-webhook HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(c.waitClosed(3s));
  }
  {
    // A head that keeps trickling in is still limited from its start.
    Connection c(s.port);
    ASSERT_TRUE(c.send("GET /gitea-webhook HTTP/1.1\r\n"));
    bool closed = false;
    // Sends for up to 2 seconds, ten times the request timeout. Lines come about 50 ms apart, so a
    // timer restarted by each read would never reach 200 ms and the loop would run out with closed
    // still false.
    for (int i = 0; i < 40 && !closed; ++i) {
      c.send("X-Slow: " + std::to_string(i) + "\r\n");
      closed = c.waitClosed(50ms);
    }
    EXPECT_TRUE(closed);
  }
  {
    // A keep-alive connection that sends nothing more.
    Connection c(s.port);
    ASSERT_TRUE(c.send(get("/gitea-webhook", "")));
    ASSERT_TRUE(c.read().has_value());
    EXPECT_TRUE(c.waitClosed(3s));
  }
}

TEST(HttpServer, ServesAtMostMaxConnectionsAtOnce) {
  ServerLimits limits;
  limits.maxConnections = 1;
  ServedRoutes s(testRoutes(), limits);
  // On the heap so that the test can close it at a chosen moment with reset().
  auto first = std::make_unique<Connection>(s.port);
  ASSERT_TRUE(first->send(get("/gitea-webhook", "")));
  // Reading the answer proves that the first connection was accepted and holds the only slot
  // before the second one arrives.
  ASSERT_TRUE(first->read().has_value());

  Connection second(s.port);
  ASSERT_TRUE(second.ok());  // waits in the backlog
  // Sent while the server has not yet accepted the connection; the bytes wait in the socket and
  // are served later without being sent again.
  ASSERT_TRUE(second.send(get("/gitea-webhook")));
  EXPECT_FALSE(second.read(300ms).has_value());
  // Closing the first connection frees the slot, and that alone must let the second one through.
  first.reset();
  auto reply = second.read(5s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST(HttpServer, RetriesAFailedAcceptWithGrowingDelay) {
  LogCapture log;
  ServedRoutes s(testRoutes());
  // Made before the limit drops, because the test shares the process, and so the descriptor limit,
  // with the server.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  // With a limit of zero every new descriptor fails with EMFILE, whatever is free.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // Only the soft limit changes. The hard limit stays, so the process may raise the soft one again
  // without privileges.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  struct Restore {
    rlimit r;
    // Puts the limit back even when a failed ASSERT leaves the test early; otherwise later tests
    // could open nothing.
    ~Restore() { setrlimit(RLIMIT_NOFILE, &r); }
  } restore{saved};

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // Connecting needs no new descriptor on the client's side. It gives the listener something to
  // accept, and that accept fails.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  const std::string text =
      "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(s.port) + ": accept4: too many open files";
  // Waits for the second failure. The delay doubles from 5 ms to 10 ms, so once the 10 ms line is
  // there the 5 ms line must already have been logged.
  EXPECT_TRUE(log.waitFor(text + "; retrying in 10ms"));
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(log.has(text + "; retrying in 5ms"));

  // Needs the limit restored above, as the exchange opens a socket of its own. The answer shows
  // that the accept loop survived its failures.
  auto reply = httpExchange(s.port, get("/gitea-webhook"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  ::close(client);
}

TEST(HttpServer, ListenFailures) {
  ServedRoutes s(testRoutes());
  const std::string taken = "127.0.0.1:" + std::to_string(s.port);
  // The first address is well formed but held by the running server. The others are malformed: an
  // IPv6 host needs closed brackets before its port, a port must not exceed 65535, and a service
  // name such as "http" is not looked up.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"8020", "listen tcp 8020: missing port in address"},
      {"::1:8020", "listen tcp ::1:8020: too many colons in address"},
      {"[::1:8020", "listen tcp [::1:8020: missing ']' in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port"},
  };
  for (const auto& [addr, message] : cases) {
    auto r = listenHttp(addr, Routes{});
    ASSERT_FALSE(r.ok()) << addr;
    EXPECT_EQ(r.error().message, message);
  }
  // Port 0 lets the system choose a free port, so the number has to be asked for with boundPort.
  auto byName = listenHttp("localhost:0", Routes{});
  ASSERT_TRUE(byName.ok()) << byName.error().message;
  EXPECT_GT(boundPort(*byName.value()), 0);
}

TEST(HttpServer, ServeReturnsAfterStop) {
  auto r = listenHttp("127.0.0.1:0", testRoutes());
  ASSERT_TRUE(r.ok());
  Error result;
  // The loop thread writes result, and the test reads it only after join(), so the plain variable
  // needs no lock.
  std::thread loop([&] { result = serveHttp(*r.value()); });
  EXPECT_EQ(httpExchange(boundPort(*r.value()), get("/gitea-webhook"))->status, 200);
  stopHttp(*r.value());
  loop.join();
  // An ordinary stop also ends in an Error; callers tell it from a real failure by its message.
  EXPECT_EQ(result.message, "http: Server closed");
}

TEST(HttpServer, StopEndsConnectionsAndWaitsForTheirThreads) {
  // Atomic because a server thread sets them while the test reads them.
  std::atomic<bool> inHandler{false}, handlerDone{false};
  Routes routes = testRoutes();
  addRoute(routes, "/slow", [&](HttpRequest&) {
    inHandler = true;
    std::this_thread::sleep_for(300ms);
    handlerDone = true;
    return emptyAnswer(200);
  });
  auto r = listenHttp("127.0.0.1:0", std::move(routes));
  ASSERT_TRUE(r.ok());
  Server& server = *r.value();
  std::thread loop([&] { (void)serveHttp(server); });
  const int port = boundPort(server);

  // Covers three states: idle has had an answer, silent never sends a byte, and busy is inside a
  // handler when the stop comes.
  Connection idle(port), silent(port), busy(port);
  ASSERT_TRUE(idle.send(get("/gitea-webhook", "")));
  ASSERT_TRUE(idle.read().has_value());
  ASSERT_TRUE(busy.send(get("/slow", "")));
  // Waits up to a second for the handler to start. Stopping sooner could end the connection before
  // its request was read, and then nothing would be in flight.
  for (int i = 0; i < 500 && !inHandler; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(inHandler);

  // Must not return before the handler's 300 ms sleep is over, which is why handlerDone can be
  // checked at once without polling.
  stopHttp(server);
  // The handler in flight has finished: its connection's thread had ended.
  EXPECT_TRUE(handlerDone);
  EXPECT_TRUE(idle.waitClosed(1s));
  EXPECT_TRUE(silent.waitClosed(1s));
  EXPECT_TRUE(busy.waitClosed(1s));
  loop.join();
  EXPECT_FALSE(Connection(port).ok());  // the listener is closed
}

}  // namespace

TEST(HttpServer, TellsWhenEachConnectionOpensAndCloses) {
  // The callbacks may run on the server's threads, so the counters are atomic.
  std::atomic<int> opened{0}, closed{0};
  ServerLimits limits;
  limits.connectionOpened = [&] { ++opened; };
  limits.connectionClosed = [&] { ++closed; };
  ServedRoutes s(testRoutes(), limits);
  // Polls for up to 5 seconds, since the server may count an event slightly after the client sees
  // its effect. It compares for equality, so a callback run too often fails as well.
  auto settled = [&](int o, int c) {
    for (int i = 0; i < 500; ++i) {
      if (opened == o && closed == c) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  {
    // Both live only until the end of this block; their destructors close them, and the server
    // must then report two closings.
    Connection a(s.port), b(s.port);
    for (Connection* c : {&a, &b}) {
      ASSERT_TRUE(c->send(get("/gitea-webhook", "")));
      ASSERT_TRUE(c->read().has_value());
    }
    // Both kept alive: open, not yet closed.
    EXPECT_TRUE(settled(2, 0)) << opened << " opened, " << closed << " closed";
  }
  EXPECT_TRUE(settled(2, 2)) << opened << " opened, " << closed << " closed";
}

namespace {

// Handlers that stay in the handler (Busy, so never closed to make room)
// until released, counting how many are in.
struct Gate {
  // Guards inside and open. One condition variable carries both signals, a handler coming in and
  // the gate opening, so notify_all is used to be sure that the right waiter wakes.
  std::mutex mu;
  std::condition_variable cv;
  // Counts entries and never goes down, so a test that calls waitInside(1), then waitInside(2),
  // counts all arrivals so far.
  int inside = 0;
  // Never set back to false: a handler that arrives after release() passes straight through.
  bool open = false;

  // A limit of 0 means that the body is left unread. The returned handler keeps a pointer to this
  // gate, so the gate must outlive any request that uses it.
  Handler handler(std::size_t bodyLimit = 0) {
    return [this, bodyLimit](HttpRequest& req) {
      std::string body;
      if (bodyLimit > 0) {
        // Read before taking the lock, so a slow body blocks nobody else, and before counting, so
        // an entry seen by waitInside means the whole body has arrived.
        Result<std::string> b = req.readBody(bodyLimit);
        if (!b.ok()) return bodyRefusal(b.error());
        body = std::move(b.value());
      }
      std::unique_lock lk(mu);
      ++inside;
      cv.notify_all();
      // Gives up the mutex while asleep, which lets other handlers enter and release() take the
      // lock. The predicate guards against waking before the gate is open.
      cv.wait(lk, [this] { return open; });
      return plainText(200, "held " + std::to_string(body.size()));
    };
  }
  // Gives up after 5 seconds and returns false, so a handler that is never reached fails the test
  // instead of hanging it.
  bool waitInside(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// Releases the gate before the server it is declared after stops.
struct Released {
  Gate& gate;
  // Locals are destroyed in reverse order, so an instance declared after the server runs first.
  // Without it, a failed ASSERT would leave handlers waiting on the gate while the server waits
  // for their threads to end.
  ~Released() { gate.release(); }
};

// /wait holds a request without reading its body, /hold keeps the body in memory while it waits,
// and /big reads one and reports its size. The 1 MiB read limit is far above the bodies sent, so a
// refusal comes from the server's own limits.
Routes gatedRoutes(Gate& gate) {
  Routes routes = testRoutes();
  addRoute(routes, "/wait", gate.handler());
  addRoute(routes, "/hold", gate.handler(1 << 20));
  addRoute(routes, "/big", [](HttpRequest& req) {
    Result<std::string> b = req.readBody(1 << 20);
    if (!b.ok()) return bodyRefusal(b.error());
    return plainText(200, "got " + std::to_string(b.value().size()));
  });
  return routes;
}

}  // namespace

// RFC 9112: a body whose length cannot be known, and a request with no Host
// (HTTP/1.1) or two, get 400 and a close; bytes after such a head are never
// read as a request of their own.
TEST(HttpServer, RefusesUnknownFramingAndMissingOrDoubledHost) {
  ServedRoutes s(testRoutes());
  // A valid request placed behind the broken head. If the server went on parsing after the 400,
  // this would bring a second answer.
  const std::string smuggled = get("/gitea-webhook", "");
  const std::string post = "POST /body HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // Two cases at the end are accepted. Transfer-Encoding fields count as one list, so gzip
  // followed by chunked ends in chunked and the length is known; the handler gets the bytes with
  // only the chunking removed. HTTP/1.0 may leave out Host.
  const std::vector<Case> cases = {
      {"a coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400,
       "400 Bad Request"},
      {"chunked not the last coding", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 400,
       "400 Bad Request"},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled, 400,
       "400 Bad Request"},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled, 400, "400 Bad Request"},
      {"empty", post + "Transfer-Encoding: \r\n\r\n" + smuggled, 400, "400 Bad Request"},
      {"in HTTP/1.0", "POST /body HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400,
       "400 Bad Request"},
      {"no Host in HTTP/1.1", "GET /gitea-webhook HTTP/1.1\r\n\r\n" + smuggled, 400, "400 Bad Request"},
      {"two Hosts", "GET /gitea-webhook HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n" + smuggled, 400,
       "400 Bad Request"},
      {"two Hosts in HTTP/1.0", "GET /gitea-webhook HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", 400,
       "400 Bad Request"},
      {"chunked last over two fields",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\nConnection: "
              "close\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200, "got abc\n"},
      {"no Host in HTTP/1.0", "GET /gitea-webhook HTTP/1.0\r\n\r\n", 200, "GET /gitea-webhook event=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Connection is used here because the test must try to read a second answer after the first.
    Connection conn(s.port);
    ASSERT_TRUE(conn.send(c.request));
    auto reply = conn.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    if (c.status == 400) {
      EXPECT_EQ(reply->header("connection"), "close");
    }
    EXPECT_FALSE(conn.read(2s).has_value());  // no second answer, and closed
  }
}

TEST(HttpServer, IgnoresEmptyLinesBeforeARequestLine) {
  ServerLimits limits;
  // Small enough that the 5000 line feeds sent at the end exceed it, while the few leading bytes
  // in the loop fit easily.
  limits.headerBytes = 4096;
  ServedRoutes s(testRoutes(), limits);
  // The second lead also holds a bare line feed, which must be skipped like a full CRLF.
  for (const std::string lead : {"\r\n", "\r\n\r\n\n"}) {
    auto reply = httpExchange(s.port, lead + get("/gitea-webhook"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
  {
    // On keep-alive, as some clients send after a body.
    Connection c(s.port);
    // The stray line end goes out with the body, so the server meets it while looking for the next
    // request on the same connection.
    ASSERT_TRUE(c.send(postRequest("/body", "abc", {}, false) + "\r\n"));
    auto first = c.read();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->body, "got abc\n");
    ASSERT_TRUE(c.send(get("/gitea-webhook", "")));
    auto second = c.read();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->status, 200);
  }
  // They count toward the head's size.
  auto reply = httpExchange(s.port, std::string(5000, '\n') + get("/gitea-webhook"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 431);
}

TEST(HttpServer, AnEmptyLineAfterABodyLeavesTheConnectionIdle) {
  ServerLimits limits;
  limits.requestTimeout = 200ms;  // for a head once begun
  ServedRoutes s(testRoutes(), limits);
  Connection c(s.port);
  // If the trailing line end counted as the start of a head, the 200 ms timeout would close the
  // connection well within the 600 ms waited below.
  ASSERT_TRUE(c.send(postRequest("/body", "abc", {}, false) + "\r\n"));
  ASSERT_TRUE(c.read().has_value());
  // Longer than a head may take: the empty line began no request.
  EXPECT_FALSE(c.waitClosed(600ms));
  ASSERT_TRUE(c.send(get("/gitea-webhook", "")));
  auto reply = c.read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST(HttpServer, MakesRoomByClosingTheLongestIdleThenTheOldestHead) {
  ServerLimits limits;
  // The three slots are filled by idleOld, head and idleNew, in that order, so each later arrival
  // needs one of them closed.
  limits.maxConnections = 3;
  limits.evictIdleAfter = 50ms;
  // Long enough that, however late a connection's thread marks it idle, an
  // idle one is closed before the head.
  limits.evictHeadAfter = 1s;
  Gate gate;
  ServedRoutes s(gatedRoutes(gate), limits);
  Released released{gate};

  Connection idleOld(s.port);
  ASSERT_TRUE(idleOld.send(get("/gitea-webhook", "")));
  ASSERT_TRUE(idleOld.read().has_value());
  // Its thread marks it idle once the answer is written.
  std::this_thread::sleep_for(200ms);
  Connection head(s.port);
  // Left unfinished on purpose. It is older than idleNew but must outlive it, because idle
  // connections go before incomplete heads.
  ASSERT_TRUE(head.send("GET /gitea-webhook HTTP/1.1\r\nHost: x\r\n"));
  Connection idleNew(s.port);
  ASSERT_TRUE(idleNew.send(get("/gitea-webhook", "")));
  ASSERT_TRUE(idleNew.read().has_value());

  // Each newcomer waits in a handler, so it is not one to close itself.
  std::vector<std::unique_ptr<Connection>> busy;
  // Opens one more connection and keeps it in busy so that it stays open. It returns whether the
  // request was sent, not whether it was accepted.
  auto arrive = [&] {
    busy.push_back(std::make_unique<Connection>(s.port));
    return busy.back()->send(get("/wait", ""));
  };
  ASSERT_TRUE(arrive());
  EXPECT_TRUE(idleOld.waitClosed(5s));
  ASSERT_TRUE(gate.waitInside(1));
  // One arrival may cost one connection: the newer idle one has to survive until the next
  // newcomer.
  EXPECT_FALSE(idleNew.waitClosed(50ms));

  ASSERT_TRUE(arrive());
  EXPECT_TRUE(idleNew.waitClosed(5s));
  ASSERT_TRUE(gate.waitInside(2));
  EXPECT_FALSE(head.waitClosed(50ms));

  ASSERT_TRUE(arrive());
  EXPECT_TRUE(head.waitClosed(5s));
  ASSERT_TRUE(gate.waitInside(3));

  // Nothing left that may be closed: the next one waits for a slot.
  ASSERT_TRUE(arrive());
  EXPECT_FALSE(busy.back()->read(300ms).has_value());
  gate.release();
  for (auto& c : busy) {
    // The fourth connection gets in once one of the three answered ones, kept alive but now idle,
    // has been closed for it. The gate is open by then, so its handler does not wait.
    auto reply = c->read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "held 0\n");
  }
}

TEST(HttpServer, APeerHoldingItsShareMakesRoomAmongItsOwn) {
  ServerLimits limits;
  // Two connections for each client address; the total limit keeps its default and plays no part
  // here.
  limits.maxConnectionsPerPeer = 2;
  limits.evictIdleAfter = limits.evictHeadAfter = 50ms;
  Gate gate;
  ServedRoutes s(gatedRoutes(gate), limits);
  Released released{gate};

  Connection other(s.port);  // older than all, from another address
  ASSERT_TRUE(other.send("GET /gitea-webhook HTTP/1.1\r\n"));
  // The last argument is the address the client connects from. Different loopback addresses make
  // one machine look like several peers.
  Connection first(s.port, "127.0.0.1", "127.0.0.2"), second(s.port, "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(first.ok() && second.ok());
  // Once they have been incomplete for a while, its oldest makes room.
  std::this_thread::sleep_for(100ms);
  Connection third(s.port, "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(third.send(get("/gitea-webhook")));
  auto reply = third.read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(first.waitClosed(5s));
  EXPECT_FALSE(second.waitClosed(50ms));
  EXPECT_FALSE(other.waitClosed(50ms));

  // When none of its connections may be closed, its next one is refused at once.
  Connection busy1(s.port, "127.0.0.1", "127.0.0.3"), busy2(s.port, "127.0.0.1", "127.0.0.3");
  ASSERT_TRUE(busy1.send(get("/wait", "")) && busy2.send(get("/wait", "")));
  // Both must be inside the handler before the next one arrives, or one of them might still be
  // closed to make room.
  ASSERT_TRUE(gate.waitInside(2));
  Connection refused(s.port, "127.0.0.1", "127.0.0.3");
  // The kernel completes the connection before the server decides, so a refused client still
  // connects and finds out only when it reads.
  ASSERT_TRUE(refused.ok());
  // The result is ignored because the server may already have closed the connection.
  refused.send(get("/gitea-webhook"));
  EXPECT_FALSE(refused.read(5s).has_value());
  // Everyone else is served as before.
  reply = httpExchange(s.port, get("/gitea-webhook"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST(HttpServer, ClosesHeadsAndBodiesSentBelowTheMinimumRate) {
  ServerLimits limits;
  limits.minBytesPerSecond = 1000;
  // A grace period before the rate counts, so a request is not judged by its first moments.
  limits.slowStart = 300ms;
  ServedRoutes s(testRoutes(), limits);
  // A byte every 50 ms is 20 bytes a second.
  auto trickle = [](Connection& c) {
    // Goes on for at most about 5 seconds. A failed send counts as closed too, since the server
    // may hang up between two waits.
    for (int i = 0; i < 100; ++i) {
      if (!c.send("a") || c.waitClosed(50ms)) return true;
    }
    return false;
  };
  Connection head(s.port);
  // The header line is never ended, so each trickled byte extends the same unfinished head.
  ASSERT_TRUE(head.send("GET /gitea-webhook HTTP/1.1\r\nX-Slow: "));
  EXPECT_TRUE(trickle(head));
  Connection body(s.port);
  // At 20 bytes a second this body would need 50 seconds, far longer than the trickle lasts; the
  // rate limit has to end it.
  ASSERT_TRUE(body.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
  EXPECT_TRUE(trickle(body));
  auto reply = httpExchange(s.port, get("/gitea-webhook"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST(HttpServer, BodiesInFlightShareAMemoryBudget) {
  ServerLimits limits;
  // 65536 bytes for all bodies together, well below the 1 MiB that the handlers accept for one.
  limits.bodyBudget = 64 * 1024;
  Gate gate;
  ServedRoutes s(gatedRoutes(gate), limits);
  Released released{gate};

  // A body past the budget: 503, and the connection is closed.
  auto reply = httpExchange(s.port, postRequest("/big", std::string(100 * 1024, 'a'), {}, false));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "server busy\n");
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(reply->closed);
  // The budget comes back once a request is done with its body.
  for (int i = 0; i < 3; ++i) {
    // Each body is 40960 bytes. If the first were not given back, the second would bring the total
    // to 81920 and be refused.
    reply = httpExchange(s.port, postRequest("/big", std::string(40 * 1024, 'b'), {}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "got 40960\n");
  }
  // Beside a body a handler holds, only what fits in the rest.
  Connection holder(s.port);
  ASSERT_TRUE(holder.send(postRequest("/hold", std::string(40 * 1024, 'c'), {}, false)));
  // Entering the gate means that the held body has been read in full, so 40960 bytes are taken and
  // 24576 are left.
  ASSERT_TRUE(gate.waitInside(1));
  // 40960 bytes do not fit in the 24576 left, while the 10240 bytes of the next request do.
  reply = httpExchange(s.port, postRequest("/big", std::string(40 * 1024, 'd'), {}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 503);
  reply = httpExchange(s.port, postRequest("/big", std::string(10 * 1024, 'e'), {}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "got 10240\n");
  gate.release();
  // The held request still gets its full answer: refusing others must not touch a body already
  // read.
  reply = holder.read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "held 40960\n");
}

// A shortage of descriptors that lets a connection through now and then does
// not start the retry delay from 5ms again each time.
TEST(HttpServer, KeepsTheAcceptBackOffAcrossAnAcceptInBetween) {
  LogCapture log;
  ServedRoutes s(testRoutes());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit r;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &r); }
  } restore{saved};
  rlimit none = saved;
  none.rlim_cur = 0;
  // Takes a fresh copy of the log at each call, so comparing sizes shows how many accept errors
  // came in between.
  auto acceptErrors = [&] {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.find("http: Accept error: ") != std::string::npos) out.push_back(l);
    return out;
  };

  // Connected while no descriptor is left, from a socket made before: the
  // server cannot take it until the limit is back. Kept open on keep-alive, so
  // that no connection ends while there are no descriptors (the sanitizers'
  // own checks need one).
  struct LateClient {
    // Opened when the object is made, so the caller must create it before lowering the limit;
    // connect() then needs no new descriptor.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~LateClient() { ::close(fd); }
    bool connect(int port) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // The status line of the answer to one request.
    std::string ask(const std::string& request) {
      // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising
      // SIGPIPE, which would kill the test program.
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return "";
      std::string got;
      char buf[4096];
      // A single recv may bring only part of the status line, so it reads on until the first line
      // end.
      while (got.find("\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        got.append(buf, static_cast<std::size_t>(n));
      }
      return got.substr(0, got.find("\r\n"));
    }
  };
  // Each client owns its descriptor and closes it on destruction. Holding pointers means that a
  // growing vector moves no client, and earlier clients stay open to the end of the test.
  std::vector<std::unique_ptr<LateClient>> waiting;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The log keeps the errors of earlier rounds, so this count marks where the current round
    // begins.
    const std::size_t before = acceptErrors().size();
    waiting.push_back(std::make_unique<LateClient>());
    ASSERT_GE(waiting.back()->fd, 0);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    ASSERT_TRUE(waiting.back()->connect(s.port));
    // Waits up to 10 seconds for two errors, which shows that the loop failed and tried again.
    for (int i = 0; i < 2000 && acceptErrors().size() < before + 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto lines = acceptErrors();
    ASSERT_GE(lines.size(), before + 2);
    // The first error of the round tells whether the delay was reset. Round 0 must start at 5 ms;
    // round 1 must not, although a connection was accepted in between.
    const bool fromTheStart = lines[before].find("retrying in 5ms") != std::string::npos;
    EXPECT_EQ(fromTheStart, round == 0) << lines[before];
    // The answer proves that the waiting connection was accepted, which is the success that must
    // not reset the delay.
    EXPECT_EQ(waiting.back()->ask(get("/gitea-webhook", "")), "HTTP/1.1 200 OK");
  }
}

TEST(HttpServer, TheAcceptLoopTicksWhileIdleAndWhileWaitingForRoomAndStopsWithIt) {
  using SteadyClock = std::chrono::steady_clock;
  ServerLimits limits;
  limits.maxConnections = 1;
  Gate gate;
  Released released{gate};
  auto r = listenHttp("127.0.0.1:0", gatedRoutes(gate), limits);
  ASSERT_TRUE(r.ok()) << r.error().message;
  Server& server = *r.value();
  const auto bound = acceptLoopTick(server);
  EXPECT_GT(bound, SteadyClock::time_point{}) << "due from the bind";
  std::this_thread::sleep_for(1200ms);
  // The same value after the pause shows that the tick stands still until serveHttp runs.
  EXPECT_EQ(acceptLoopTick(server), bound) << "no tick before serving";
  std::thread loop([&] { (void)serveHttp(server); });
  const int port = boundPort(server);

  // Nobody connects: the loop goes round all the same.
  const auto quiet = SteadyClock::now();
  std::this_thread::sleep_for(1500ms);
  // quiet was taken just before the sleep, so a later tick can only come from a turn of the loop
  // during it.
  EXPECT_GT(acceptLoopTick(server), quiet);

  // The only slot is held in a handler: the next connection waits for room, and the loop with it.
  Connection held(port);
  ASSERT_TRUE(held.send(get("/wait", "")));
  // The slot has to be held in a handler first; an idle connection might be closed to make room,
  // and then the loop would not wait.
  ASSERT_TRUE(gate.waitInside(1));
  Connection waiting(port);
  ASSERT_TRUE(waiting.send(get("/gitea-webhook")));
  const auto full = SteadyClock::now();
  std::this_thread::sleep_for(1500ms);
  // Asks without waiting whether an answer is there. One would mean that the slot was free and the
  // loop never had to wait for room.
  EXPECT_FALSE(waiting.read(0ms).has_value()) << "it did wait";
  EXPECT_GT(acceptLoopTick(server), full);

  gate.release();
  ASSERT_TRUE(waiting.read().has_value());
  stopHttp(server);
  loop.join();
  // Read after join(), when the loop can no longer change it, so any later difference would come
  // from something else still ticking.
  const auto last = acceptLoopTick(server);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(acceptLoopTick(server), last) << "no tick once the loop has ended";
}
