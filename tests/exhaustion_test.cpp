// The real binary against clients that try to use up what it has: thousands
// of silent, idle and slow connections, a low limit of open files, and a flood
// of unsigned requests with huge headers. Signed deliveries must still be
// answered, jobs must still run, and the log must stay small. Other loopback
// addresses (127.0.0.x) stand for other peers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "support.h"
#include "webhook/endpoint.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string kSecret = "exhaustion-secret";

void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void raiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::string delivery(int number, const std::string& text, const std::string& sshURL) {
  return R"({"action":"opened","issue":{"number":)" + std::to_string(number) + R"(,"body":")" + text +
         R"(","html_url":"https://git.example.test/acme/api/issues/)" + std::to_string(number) +
         R"("},"repository":{"full_name":"acme/api","ssh_url":")" + sshURL +
         R"(","default_branch":"main"},"sender":{"login":"alice"}})";
}

std::string signedRequest(const std::string& body) {
  return postRequest("/gitea-webhook", body,
                     {{"X-Gitea-Event", "issues"}, {"X-Gitea-Signature", hmacSha256Hex(kSecret, body)}});
}

// A fake agent that succeeds, and a local repository to clone.
struct JobFixture {
  TempDir tmp;
  std::string bin = tmp.path + "/bin", ws = tmp.path + "/ws", repo = tmp.path + "/repo.git";
  JobFixture() {
    fs::create_directories(bin);
    writeFile(bin + "/claude", "#!/bin/sh\nexit 0\n", 0755);
    run("git init -q --bare -b main " + repo);
    run("git -C " + tmp.path + " clone -q " + repo + " seed 2>/dev/null");
    run("git -C " + tmp.path +
        "/seed -c user.name=t -c user.email=t@localhost commit -q --allow-empty -m seed");
    run("git -C " + tmp.path + "/seed push -q origin HEAD:main 2>/dev/null");
  }
  std::map<std::string, std::string> env(int port) const {
    std::map<std::string, std::string> e = {
        {"VORNA_WEBHOOK_SECRET", kSecret},
        {"VORNA_LISTEN", "127.0.0.1:" + std::to_string(port)},
        {"VORNA_WORKSPACE", ws},
        {"PATH", bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
        {"HOME", tmp.path},
    };
    passSanitizerOptions(e);
    return e;
  }
};

// `n` connections spread over local addresses 127.0.0.first, first+1, ...,
// `perAddress` from each.
std::vector<std::unique_ptr<Connection>> open(int port, int n, int first, int perAddress) {
  std::vector<std::unique_ptr<Connection>> out;
  for (int i = 0; i < n; i++) {
    const std::string from = "127.0.0." + std::to_string(first + i / perAddress);
    out.push_back(std::make_unique<Connection>(port, "127.0.0.1", from.c_str()));
  }
  return out;
}

TEST(Exhaustion, SignedDeliveriesAreAnsweredBesideSilentIdleAndSlowClients) {
  constexpr int kSilent = 2000, kIdle = 1000, kSlow = 100, kDeliveries = 5;
  raiseDescriptorLimit();
  JobFixture fx;
  const int port = freePort();
  BotProcess bot(fx.env(port));
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();

  auto silent = open(port, kSilent, 10, 500);
  auto idle = open(port, kIdle, 20, 500);
  // Asked once, then left open on keep-alive.
  for (auto& c : idle) ASSERT_TRUE(c->send("GET /gitea-webhook HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (auto& c : idle) {
    auto reply = c->read();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 405);
  }
  // Half send a head a byte at a time, half a body.
  auto slow = open(port, kSlow, 30, kSlow);
  for (int i = 0; i < kSlow; i++)
    ASSERT_TRUE(
        slow[i]->send(i % 2 ? "POST /gitea-webhook HTTP/1.1\r\nHost: x\r\nX-Slow: "
                            : "POST /gitea-webhook HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& c : slow) c->send("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (auto* group : {&silent, &idle, &slow})
    for (auto& c : *group) ASSERT_TRUE(c->ok());

  for (int i = 0; i < kDeliveries; i++) {
    auto reply = httpExchange(port, signedRequest(delivery(100 + i, "nothing to see", fx.repo)));
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(reply->status, 200) << i;
  }
  auto queued = httpExchange(port, signedRequest(delivery(7, "@vorna please look", fx.repo)));
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->status, 202);
  done = true;
  trickle.join();
  // None of them was turned away: there was room for all.
  for (auto& c : silent) EXPECT_FALSE(c->waitClosed(std::chrono::milliseconds(0)));

  // Gone again, and the service goes on serving.
  silent.clear();
  idle.clear();
  slow.clear();
  auto after = httpExchange(port, signedRequest(delivery(200, "nothing to see", fx.repo)));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
  EXPECT_TRUE(bot.waitForLog("[job acme/api#7] done in ", std::chrono::seconds(30))) << bot.log();
}

// Started with few open files, the service keeps enough of them for jobs
// however many connections are open.
TEST(Exhaustion, ADescriptorReserveKeepsJobsRunning) {
  constexpr unsigned long kFiles = 512;
  constexpr int kConnections = 600;
  JobFixture fx;
  const int port = freePort();
  // Soft and hard: raising the soft one gains the service nothing.
  auto bot = std::make_unique<BotProcess>(fx.env(port), "", std::nullopt, kFiles);
  raiseDescriptorLimit();
  ASSERT_TRUE(bot->waitForLog("vorna-bot listening on")) << bot->log();

  auto held = open(port, kConnections, 40, kConnections);
  auto reply = httpExchange(port, signedRequest(delivery(7, "@vorna please look", fx.repo)));
  ASSERT_TRUE(reply.has_value()) << bot->log();
  EXPECT_EQ(reply->status, 202);
  EXPECT_TRUE(bot->waitForLog("[job acme/api#7] done in ", std::chrono::seconds(30))) << bot->log();
  EXPECT_EQ(bot->log().find("too many open files"), std::string::npos) << bot->log();
}

TEST(Exhaustion, UnsignedRequestsWithHugeHeadersAddLittleLog) {
  constexpr int kRequests = 3000, kClients = 8;
  raiseDescriptorLimit();
  JobFixture fx;
  const int port = freePort();
  BotProcess bot(fx.env(port));
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
  const std::size_t before = bot.log().size();

  const std::string request =
      postRequest("/gitea-webhook", "{}", {{"X-Gitea-Event", std::string(64000, 'e')}}, false);
  std::atomic<int> next{0}, refused{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; t++) {
    clients.emplace_back([&] {
      auto c = std::make_unique<Connection>(port);
      while (next++ < kRequests) {
        std::optional<HttpReply> r;
        if (c->send(request)) r = c->read();
        if (r && r->status == 401) refused++;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(refused, kRequests);
  const std::size_t added = bot.log().size() - before;
  EXPECT_LT(added, 1000u * 1000u) << added << " bytes of log";
}

}  // namespace
