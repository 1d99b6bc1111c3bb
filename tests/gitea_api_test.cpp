#include "gitea/gitea_api.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "fake_gitea.h"
#include "support.h"

using namespace std::chrono;
using testing_support::FakeAnswer;
using testing_support::FakeGitea;

namespace {

// A short retry delay; the attempt timeout stays long enough for a loaded
// machine (TLS under ThreadSanitizer), except where a test shortens it for a hang.
GiteaApiOptions fastOptions(const FakeGitea& server) {
  EXPECT_TRUE(initGiteaApi().ok());
  GiteaApiOptions o;
  o.BaseURL = server.url();
  o.Token = "t0ken";
  o.CAFile = server.caFile();
  o.RetryDelay = milliseconds(10);
  return o;
}

}  // namespace

TEST(GiteaApi, SendsTokenHeadersAndBody) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  GiteaApi api(fastOptions(server));
  auto res = api.call("POST", "/repos/acme/widgets/issues/12/reactions", R"({"content":"eyes"})");
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->Status, 201);
  EXPECT_EQ(res->Attempts, 1);
  EXPECT_NE(res->Body.find("\"eyes\""), std::string::npos);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, "/api/v1/repos/acme/widgets/issues/12/reactions");
  EXPECT_EQ(r.header("authorization"), "token t0ken");
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("user-agent"), std::string("vorna-bot/") + VORNA_VERSION);
  EXPECT_EQ(r.header("expect"), std::nullopt);
  EXPECT_EQ(r.Body, R"({"content":"eyes"})");
}

TEST(GiteaApi, GetSendsNoBody) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  GiteaApi api(fastOptions(server));
  auto res = api.call("GET", "/user", "ignored");
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->Status, 200);
  EXPECT_NE(res->Body.find("\"login\":\"vorna\""), std::string::npos);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Body, "");
}

TEST(GiteaApi, BaseURLWithPathAndTrailingSlash) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  for (const std::string& base : {server.url() + "/", server.url() + "/gitea/"}) {
    GiteaApiOptions o = fastOptions(server);
    o.BaseURL = base;
    auto res = GiteaApi(o).call("GET", "/user");
    ASSERT_TRUE(res.ok()) << res.error().message;
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Target, "/api/v1/user");
  EXPECT_EQ(reqs[1].Target, "/gitea/api/v1/user");
}

TEST(GiteaApi, Retries) {
  struct Case {
    const char* name;
    std::vector<FakeAnswer> script;
    long wantStatus;  // 0: an error
    std::string wantError;
    std::size_t wantRequests;
  };
  const Case cases[] = {
      {"201", {{201}}, 201, "", 1},
      {"200 is an answer too", {{200}}, 200, "", 1},
      {"500 then 201", {{500}, {201}}, 201, "", 2},
      {"500 twice", {{500}, {500}}, 500, "", 2},
      {"503 then 404", {{503}, {404}}, 404, "", 2},
      {"404: no retry", {{404}, {201}}, 404, "", 1},
      {"401: no retry", {{401}, {201}}, 401, "", 1},
      {"hang then 201", {FakeAnswer::hang(), {201}}, 201, "", 2},
      {"hang twice", {FakeAnswer::hang(), FakeAnswer::hang()}, 0, "timed out: ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGitea server;
    ASSERT_TRUE(server.ok()) << server.error();
    server.script(c.script);
    GiteaApiOptions o = fastOptions(server);
    for (const auto& a : c.script)
      if (a.Hang) o.AttemptTimeout = milliseconds(500);
    auto res = GiteaApi(o).call("POST", "/repos/a/b/issues/1/comments", R"({"body":"x"})");
    if (c.wantStatus == 0) {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().message.rfind(c.wantError, 0), 0u) << res.error().message;
      EXPECT_TRUE(res.error().message.ends_with(" (tried twice)")) << res.error().message;
    } else {
      ASSERT_TRUE(res.ok()) << res.error().message;
      EXPECT_EQ(res->Status, c.wantStatus);
      EXPECT_EQ(res->Attempts, static_cast<int>(c.wantRequests));
    }
    EXPECT_EQ(server.requests().size(), c.wantRequests);
    for (const auto& r : server.requests()) EXPECT_EQ(r.Body, R"({"body":"x"})");
  }
}

TEST(GiteaApi, RefusedConnectionIsRetriedOnce) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  GiteaApiOptions o = fastOptions(server);
  server.close();
  auto res = GiteaApi(o).call("GET", "/user");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message.rfind("connection failed: ", 0), 0u) << res.error().message;
  EXPECT_TRUE(res.error().message.ends_with(" (tried twice)")) << res.error().message;
  // The closed fake keeps its port, so no other test's server can take it
  // and answer in its place.
  EXPECT_FALSE(testing_support::canBindLoopback(server.port()));
}

TEST(GiteaApi, TlsWithTheTestCA) {
  FakeGitea server(FakeGitea::Tls::On);
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ(server.url().rfind("https://", 0), 0u);
  auto res = GiteaApi(fastOptions(server)).call("GET", "/user");
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->Status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "token t0ken");
}

TEST(GiteaApi, TlsFailsWithoutTheCAAndIsNotRetried) {
  FakeGitea server(FakeGitea::Tls::On);
  FakeGitea other(FakeGitea::Tls::On);  // its CA did not sign the server's certificate
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(other.ok()) << other.error();
  for (const std::string& ca : {std::string(), other.caFile()}) {
    SCOPED_TRACE("CA file: " + ca);
    GiteaApiOptions o = fastOptions(server);
    o.CAFile = ca;
    o.RetryDelay = seconds(30);  // a retry would show as a slow test and a second connection
    const std::size_t before = server.connections();
    auto res = GiteaApi(o).call("GET", "/user");
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message.rfind("certificate check failed: ", 0), 0u) << res.error().message;
    EXPECT_EQ(server.connections(), before + 1);
  }
  // The token never went out.
  EXPECT_TRUE(server.requests().empty());
}

TEST(GiteaApi, StopCancelsTheRetryWait) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.script({{500}});
  GiteaApiOptions o = fastOptions(server);
  o.RetryDelay = hours(1);
  std::stop_source stop;
  std::thread stopper([&] {
    server.waitForRequests(1);
    stop.request_stop();
  });
  auto res = GiteaApi(o).call("GET", "/user", "", stop.get_token());
  stopper.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message, "cancelled");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(GiteaApi, StopCancelsAHangingAttempt) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.script({FakeAnswer::hang()});
  GiteaApiOptions o = fastOptions(server);
  o.AttemptTimeout = hours(1);
  std::stop_source stop;
  std::thread stopper([&] {
    server.waitForRequests(1);
    stop.request_stop();
  });
  auto res = GiteaApi(o).call("GET", "/user", "", stop.get_token());
  stopper.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message, "cancelled");
}

TEST(RepoPath, EncodesEachSegment) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: an error
  };
  const Case cases[] = {
      {"acme/widgets", "/repos/acme/widgets"},
      {"Acme-Corp/my_repo.v2~x", "/repos/Acme-Corp/my_repo.v2~x"},
      {"a b/c%d", "/repos/a%20b/c%25d"},
      {"o/r?x#y", "/repos/o/r%3Fx%23y"},
      {"\xc3\xa9/x", "/repos/%C3%A9/x"},
      {"widgets", nullptr},
      {"/widgets", nullptr},
      {"acme/", nullptr},
      {"a/b/c", nullptr},
      {"../x", nullptr},
      {"a/.", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = repoPath(c.in);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message, "repository name " + quote(c.in) + " is not of the form owner/name");
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

// The paths of Gitea's API that vorna calls, under the encoded repository;
// a bad repository name is repoPath's error.
TEST(RepoPath, TheCallsPathsUnderTheRepository) {
  struct Case {
    Result<std::string> got;
    const char* want;
  };
  const Case cases[] = {
      {commentReactionsPath("acme/wid gets", 345), "/repos/acme/wid%20gets/issues/comments/345/reactions"},
      {itemReactionsPath("acme/widgets", 12), "/repos/acme/widgets/issues/12/reactions"},
      {itemCommentsPath("acme/widgets", 12), "/repos/acme/widgets/issues/12/comments"},
      {commentPath("acme/widgets", 1001), "/repos/acme/widgets/issues/comments/1001"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.want;
    EXPECT_EQ(c.got.value(), c.want);
  }
  for (const Result<std::string>& bad : {itemCommentsPath("widgets", 1), commentPath("a/b/c", 2)}) {
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message.rfind("repository name ", 0), 0u) << bad.error().message;
  }
}
