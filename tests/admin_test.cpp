#include "admin.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "metrics.h"
#include "support.h"

namespace {

using namespace testing_support;

struct Fake {
  std::string healthReason;
  std::string readyReason;
  int snapshots = 0;

  AdminSources sources() {
    return AdminSources{
        [] { return std::string("vorna_jobs_waiting 0\n"); },
        [this] { return healthReason; },
        [this] {
          ++snapshots;
          JobView j;
          j.Repo = "acme/api";
          j.Number = 4;
          j.Title = "<b>bold</b>";
          return StatusSnapshot{{}, "0.1.0", {j}, {}, {}};
        },
        [this] { return readyReason; },
    };
  }
};

HttpResponse call(Routes& routes, const std::string& method, const std::string& path) {
  HttpRequest req;
  req.method = method;
  req.target = req.path = path;
  req.peer = "127.0.0.1:1";
  req.headers = {{"Host", "127.0.0.1:8021"}};
  return routes.exact.at(path)(req);
}

std::string headerOf(const HttpResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

TEST(Admin, OtherMethodsAre405WithAllow) {
  Fake fake;
  Routes routes;
  registerAdmin(routes, fake.sources());
  for (const char* path : {kMetricsPath, kHealthPath, kReadyPath, kStatusPath}) {
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "get"}) {
      HttpResponse r = call(routes, method, path);
      EXPECT_EQ(r.status, 405) << method << " " << path;
      EXPECT_EQ(headerOf(r, "Allow"), "GET, HEAD") << method << " " << path;
    }
  }
  EXPECT_EQ(fake.snapshots, 0) << "a refused request takes no snapshot";
}

TEST(Admin, HealthInBothStates) {
  Fake fake;
  Routes routes;
  registerAdmin(routes, fake.sources());
  HttpResponse ok = call(routes, "GET", kHealthPath);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok\n");

  fake.healthReason = "worker loop stopped\r\nafter a crash";
  HttpResponse bad = call(routes, "GET", kHealthPath);
  EXPECT_EQ(bad.status, 503);
  EXPECT_EQ(bad.body, "worker loop stopped  after a crash\n");
  EXPECT_EQ(headerOf(bad, "Cache-Control"), "no-store");
}

TEST(Admin, ReadyInBothStates) {
  std::string why;
  Routes routes;
  registerAdmin(routes, AdminSources{nullptr, nullptr, nullptr, [&] { return why; }});
  HttpResponse ok = call(routes, "GET", kReadyPath);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ready\n");
  why = "journal /state/journal.sqlite3: accept: database or disk is full\nagain";
  HttpResponse bad = call(routes, "HEAD", kReadyPath);
  EXPECT_EQ(bad.status, 503);
  EXPECT_EQ(bad.body, "journal /state/journal.sqlite3: accept: database or disk is full again\n");
  EXPECT_EQ(headerOf(bad, "Cache-Control"), "no-store");
}

TEST(Admin, AnswersAndTheirTypes) {
  Fake fake;
  Routes routes;
  registerAdmin(routes, fake.sources());
  HttpResponse m = call(routes, "GET", kMetricsPath);
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(headerOf(m, "Content-Type"), kMetricsContentType);
  EXPECT_EQ(m.body, "vorna_jobs_waiting 0\n");

  HttpResponse page = call(routes, "GET", kStatusPath);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(headerOf(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(headerOf(page, "Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
}

TEST(Admin, HostMustNameTheListenerAsTheOperatorReachesIt) {
  const std::vector<std::string> listed = {"ops.example.com", "vorna-bot"};
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8021", true},
      {"10.1.2.3:80", true},
      {"[::1]", true},
      {"[::1]:8021", true},
      {"[2001:db8::7]:9", true},
      {"localhost", true},
      {"localhost:8021", true},
      {"LocalHost:8021", true},
      {"ops.example.com", true},
      {"OPS.example.com:8021", true},
      {"vorna-bot:8021", true},
      {"", false},
      {"attacker.example", false},
      {"attacker.example:8021", false},
      {"localhost.attacker.example", false},
      {"localhost.", false},
      {"ops.example.com.attacker.example", false},
      {"example.com", false},
      {"127.0.0.1.nip.io", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[localhost]", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80x", false},
      {"127.0.0.1:123456", false},
      {"localhost:8021:1", false},
      {"127.0.0.1 ", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(operatorHostAllowed(host, listed), allowed) << host;
  EXPECT_FALSE(operatorHostAllowed("ops.example.com", {}));
}

TEST(Admin, EveryPathRefusesAForeignHostWith421BeforeLookingAtIt) {
  Fake fake;
  Routes routes;
  registerAdmin(routes, fake.sources(), {"ops.example.com"});
  for (const char* path : {kMetricsPath, kHealthPath, kReadyPath, kStatusPath}) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      HttpRequest req;
      req.method = method;
      req.target = req.path = path;
      req.headers = {{"Host", "attacker.example:8021"}};
      HttpResponse r = routes.exact.at(path)(req);
      EXPECT_EQ(r.status, 421) << method << " " << path;
      EXPECT_EQ(r.body, "misdirected request\n");
      EXPECT_EQ(headerOf(r, "Cache-Control"), "no-store");
      req.headers = {{"Host", "ops.example.com:8021"}};
      EXPECT_NE(routes.exact.at(path)(req).status, 421) << method << " " << path;
    }
  }
  EXPECT_EQ(fake.snapshots, 2) << "only the listed name's GET and HEAD took a snapshot";
}

TEST(Admin, OnlyPathsWithASource) {
  Routes routes;
  registerAdmin(routes, AdminSources{nullptr, [] { return std::string(); }, nullptr, nullptr});
  EXPECT_EQ(routes.exact.size(), 1u);
  EXPECT_EQ(routes.exact.count(kHealthPath), 1u);
}

// Everything the server sends before it closes the connection.
std::string rawExchange(int port, const std::string& request) {
  Connection c(port);
  EXPECT_TRUE(c.ok());
  c.send(request);
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Over the wire, HEAD gets GET's status and length and no body.
TEST(Admin, HeadIsGetWithoutBody) {
  Fake fake;
  fake.healthReason = "journal does not answer";
  Metrics metrics("0.1.0");
  AdminSources sources = fake.sources();
  sources.metrics = [&] { return metrics.serialize(); };
  Routes routes;
  registerAdmin(routes, sources);
  ServedRoutes srv(std::move(routes));

  for (const char* path : {kMetricsPath, kHealthPath, kReadyPath, kStatusPath}) {
    SCOPED_TRACE(path);
    auto get = httpExchange(
        srv.port, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(get);
    ASSERT_FALSE(get->body.empty());
    std::string head = rawExchange(
        srv.port, std::string("HEAD ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::size_t end = head.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << head;
    EXPECT_EQ(end + 4, head.size()) << "HEAD answered with a body";
    EXPECT_EQ(head.substr(0, head.find("\r\n")), get->statusLine);
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(get->body.size()) + "\r\n"),
              std::string::npos)
        << head;
  }
  auto post = httpExchange(srv.port, postRequest(kMetricsPath, "x", {}));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->header("allow"), "GET, HEAD");
  auto unknown = httpExchange(srv.port, postRequest("/gitea-webhook", "{}", {}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404) << "the admin listener serves only its own paths";
}

}  // namespace
