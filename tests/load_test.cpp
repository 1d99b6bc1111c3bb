// A bounded load on the real binary: a fixed number of mixed deliveries over
// keep-alive connections from many threads, beside idle connections. Every
// answer must be exactly right, and once everything is closed the service's
// descriptors and threads come back to where they were.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "support.h"
#include "webhook/endpoint.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string kSecret = "load-secret";

size_t entries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    n++;
  return n;
}

struct Usage {
  size_t fds = 0, threads = 0;
  bool operator==(const Usage&) const = default;
};

Usage usage(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {entries(proc + "/fd"), entries(proc + "/task")};
}

// Waits until the service's usage is `want`; returns the last one seen.
Usage waitForUsage(int pid, Usage want, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Usage u = usage(pid);
  while (!(u == want) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    u = usage(pid);
  }
  return u;
}

// The usage once two readings a moment apart agree (bounded).
Usage settledUsage(int pid) {
  Usage u = usage(pid);
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Usage v = usage(pid);
    if (v == u) break;
    u = v;
  }
  return u;
}

// The open descriptors, for a failure message.
std::string descriptors(int pid) {
  std::string out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out += it->path().filename().string() + " -> " + fs::read_symlink(it->path(), ec).string() + "\n";
  return out;
}

enum class Kind { Skip, Trigger, BadSignature };

struct Delivery {
  Kind kind;
  std::string request;  // keep-alive
};

// Each job fails at once at its clone (the repository does not exist), so the
// worker keeps up with part of the triggers and the queue may fill with the rest.
std::vector<Delivery> deliveries(const std::string& missingRepo) {
  auto body = [&](const std::string& text) {
    return R"({"action":"opened","issue":{"number":7,"body":")" + text +
           R"(","html_url":"https://git.example.test/acme/api/issues/7"},)" +
           R"("repository":{"full_name":"acme/api","ssh_url":")" + missingRepo +
           R"("},"sender":{"login":"alice"}})";
  };
  auto request = [](const std::string& b, const std::string& signature) {
    return postRequest("/gitea-webhook", b, {{"X-Gitea-Event", "issues"}, {"X-Gitea-Signature", signature}},
                       false);
  };
  const std::string skip = body("nothing to see here"), trigger = body("@vorna please look");
  return {
      {Kind::Skip, request(skip, hmacSha256Hex(kSecret, skip))},
      {Kind::Trigger, request(trigger, hmacSha256Hex(kSecret, trigger))},
      {Kind::BadSignature, request(skip, hmacSha256Hex("not the secret", skip))},
  };
}

TEST(Load, MixedDeliveriesAreAnsweredExactlyAndNothingLeaks) {
  constexpr int kRequests = 3000, kClients = 32, kIdle = 200;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  TempDir tmp;
  const int port = freePort();
  std::map<std::string, std::string> env = {
      {"VORNA_WEBHOOK_SECRET", kSecret},
      {"VORNA_LISTEN", "127.0.0.1:" + std::to_string(port)},
      {"VORNA_WORKSPACE", tmp.path + "/ws"},
      {"HOME", tmp.path},
  };
  passSanitizerOptions(env);
  BotProcess bot(env);
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
  const auto kinds = deliveries(tmp.path + "/missing.git");

  // One of each first, then the service at rest is the baseline.
  for (const auto& d : kinds) {
    Connection c(port);
    ASSERT_TRUE(c.send(d.request));
    ASSERT_TRUE(c.read()) << bot.log();
  }
  ASSERT_TRUE(bot.waitForLogCount("] FAILED after ", 1, std::chrono::seconds(60))) << bot.log();
  const Usage baseline = settledUsage(bot.pid());

  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kIdle; i++) {
    idle.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(idle.back()->ok());
  }

  std::atomic<int> next{0};
  std::atomic<int> skip200{0}, trigger202{0}, trigger503{0}, bad401{0}, wrong{0};
  std::mutex mu;
  std::vector<std::string> wrongAnswers;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; t++) {
    clients.emplace_back([&] {
      auto conn = std::make_unique<Connection>(port);
      for (int i = next++; i < kRequests; i = next++) {
        // Of ten: one trigger, two bad signatures, seven skips.
        const Delivery& d = kinds[i % 10 == 0 ? 1 : i % 10 <= 2 ? 2 : 0];
        std::optional<HttpReply> r;
        if (conn->send(d.request)) r = conn->read();
        bool right = false;
        if (r) {
          switch (d.kind) {
            case Kind::Skip:
              right = r->status == 200 && r->body.empty() && r->header("content-length") == "0";
              if (right) skip200++;
              break;
            case Kind::Trigger:
              if (r->status == 202 && r->body.empty()) {
                right = true;
                trigger202++;
              } else if (r->status == 503 && r->body == "queue full\n") {
                right = true;
                trigger503++;
              }
              break;
            case Kind::BadSignature:
              right = r->status == 401 && r->body == "invalid signature\n";
              if (right) bad401++;
              break;
          }
        }
        if (!right) {
          wrong++;
          std::lock_guard lk(mu);
          wrongAnswers.push_back(std::to_string(i) + ": " +
                                 (r ? r->statusLine + " " + r->body : "no answer"));
          conn = std::make_unique<Connection>(port);  // go on with a fresh one
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  idle.clear();

  EXPECT_EQ(wrong, 0) << (wrongAnswers.empty() ? "" : wrongAnswers.front());
  EXPECT_EQ(skip200, kRequests * 7 / 10);
  EXPECT_EQ(bad401, kRequests * 2 / 10);
  EXPECT_EQ(trigger202 + trigger503, kRequests / 10);
  // A 503 only with the queue full: each one has its FULL line.
  const auto full = static_cast<size_t>(trigger503.load());
  // Every accepted job ran (and failed at its clone), the warm-up's included.
  ASSERT_TRUE(bot.waitForLogCount("] FAILED after ", 1 + static_cast<size_t>(trigger202.load()),
                                  std::chrono::seconds(60)))
      << bot.log();
  const std::string log = bot.log();
  EXPECT_EQ(occurrences(log, "[queue] FULL "), full);
  EXPECT_EQ(occurrences(log, "] starting (event=issues reason=mention)"),
            1 + static_cast<size_t>(trigger202.load()));
  std::cout << "triggers: " << trigger202 << " queued, " << trigger503 << " refused with the queue full\n";

  // Everything closed and the queue empty: back to the baseline.
  Usage after = waitForUsage(bot.pid(), baseline);
  EXPECT_EQ(after.fds, baseline.fds) << descriptors(bot.pid());
  EXPECT_EQ(after.threads, baseline.threads);
  EXPECT_TRUE(fs::is_empty(tmp.path + "/ws"));
}

}  // namespace
