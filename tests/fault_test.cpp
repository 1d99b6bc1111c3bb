// The real binary under faults: a workspace root that vanishes, an agent
// killed from outside, clients that go away mid-request, many idle
// connections, and a flood of bad signatures. The agent is a fake `claude`
// script first on PATH; the repository is a local bare one, cloned by path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "support.h"
#include "webhook/endpoint.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// SetUp() hands this to the service and signedRequest() signs with it; the two must match for a
// delivery to be accepted.
const std::string kSecret = "fault-secret";

// Notes its pid and waits to be killed when the control directory holds
// "hang"; otherwise succeeds at once.
const char* const kFakeAgent = R"(#!/bin/sh
if [ -e "$FAKE_CTL/hang" ]; then
  echo $$ >"$FAKE_CTL/pid.tmp" && mv "$FAKE_CTL/pid.tmp" "$FAKE_CTL/pid"
  exec sleep 30
fi
exit 0
)";

// A failed ASSERT returns only from this helper. The caller goes on, with the failure and its
// command recorded.
void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The log lines holding `needle`.
std::vector<std::string> linesWith(const std::string& log, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& l : lines(log))
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

// The text and URL are pasted in unescaped, so they must hold no quotes, backslashes or line
// breaks.
std::string issueDelivery(int number, const std::string& text, const std::string& sshURL) {
  return R"({"action":"opened","issue":{"number":)" + std::to_string(number) + R"(,"body":")" + text +
         R"(","html_url":"https://git.example.test/acme/api/issues/)" + std::to_string(number) +
         R"(","user":{"login":"alice"}},"repository":{"full_name":"acme/api","ssh_url":")" + sshURL +
         R"(","default_branch":"main"},"sender":{"login":"alice"}})";
}

// The signature covers the exact bytes of the body, so the body can't be changed after signing.
// Pass false for close to send further requests on the same connection.
std::string signedRequest(const std::string& body, bool close = true) {
  return postRequest("/gitea-webhook", body,
                     {{"X-Gitea-Event", "issues"}, {"X-Gitea-Signature", hmacSha256Hex(kSecret, body)}},
                     close);
}

// Enough descriptors for hundreds of connections on both ends (the service
// inherits the limit).
void raiseDescriptorLimit() {
  // Lifts the soft limit to the hard one, which needs no privileges. It has to run before the
  // service is started.
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Each test gets its own directory, repository, port and service process, so logs and job counts
// start from nothing.
class Fault : public ::testing::Test {
 protected:
  void SetUp() override {
    raiseDescriptorLimit();
    bin = tmp.path + "/bin";
    ctl = tmp.path + "/ctl";
    ws = tmp.path + "/ws";
    repo = tmp.path + "/repo.git";
    fs::create_directories(bin);
    fs::create_directories(ctl);
    writeFile(bin + "/claude", kFakeAgent, 0755);
    // The bare repository starts without commits. The seed clone pushes an empty commit so that
    // main exists when a job clones it.
    run("git init -q --bare -b main " + repo);
    run("git -C " + tmp.path + " clone -q " + repo + " seed 2>/dev/null");
    run("git -C " + tmp.path +
        "/seed -c user.name=t -c user.email=t@localhost commit -q --allow-empty -m seed");
    run("git -C " + tmp.path + "/seed push -q origin HEAD:main 2>/dev/null");

    port = freePort();
    // The directory with the fake agent comes first on PATH, so it hides an installed claude,
    // while git and sh are still found in the rest.
    std::map<std::string, std::string> env = {
        {"VORNA_WEBHOOK_SECRET", kSecret},
        {"VORNA_LISTEN", "127.0.0.1:" + std::to_string(port)},
        {"VORNA_WORKSPACE", ws},
        {"PATH", bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
        {"FAKE_CTL", ctl},
        {"HOME", tmp.path},
    };
    passSanitizerOptions(env);
    bot = std::make_unique<BotProcess>(env);
    // Tests connect straight away, so the service must be listening before SetUp() returns.
    ASSERT_TRUE(bot->waitForLog("vorna-bot listening on")) << bot->log();
  }

  void TearDown() override {
    // A fake agent left waiting by a failed test.
    std::string pid = readFile(ctl + "/pid");
    // The pid stays valid because the script replaces itself with sleep through exec.
    // AgentKilledFromOutside removes the file before its own kill, so an ended process isn't
    // signalled again here.
    if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGKILL);
    bot.reset();
  }

  // Returns the status, or 0 when no reply came, which matches no expected status.
  int deliver(const std::string& body) {
    auto r = httpExchange(port, signedRequest(body));
    return r ? r->status : 0;
  }

  // The mention is what makes a delivery start a job and get 202; skip() has none and gets 200.
  std::string trigger(int number) { return issueDelivery(number, "@vorna please look", repo); }
  std::string skip(int number) { return issueDelivery(number, "nothing to see", repo); }

  TempDir tmp;
  std::string bin, ctl, ws, repo;
  int port = 0;
  std::unique_ptr<BotProcess> bot;
};

TEST_F(Fault, WorkspaceRootRemovedAfterStartup) {
  fs::remove_all(ws);
  ASSERT_EQ(deliver(trigger(7)), 202);
  ASSERT_TRUE(bot->waitForLogCount("] FAILED after ", 1)) << bot->log();
  // The failure must come from creating the job's directory under the missing root. With no
  // directory made, nothing can be preserved, and the service must not recreate the root by
  // itself.
  auto failed = linesWith(bot->log(), "[job acme/api#7] FAILED after ");
  ASSERT_EQ(failed.size(), 1u) << bot->log();
  EXPECT_NE(failed[0].find(": mkdtemp: "), std::string::npos) << failed[0];
  EXPECT_EQ(occurrences(bot->log(), "[workspace] preserved"), 0u) << bot->log();
  EXPECT_FALSE(fs::exists(ws));

  // Once the root is back, jobs run again.
  fs::create_directories(ws);
  ASSERT_EQ(deliver(trigger(8)), 202);
  ASSERT_TRUE(bot->waitForLogCount("[job acme/api#8] done in ", 1)) << bot->log();
  // A successful job leaves nothing behind, and its directory must be gone by the time the done
  // line is logged.
  EXPECT_TRUE(fs::is_empty(ws));
}

TEST_F(Fault, AgentKilledFromOutside) {
  writeFile(ctl + "/hang", "");
  ASSERT_EQ(deliver(trigger(7)), 202);
  std::string pid;
  // Waits up to 2000 × 10 ms = 20 s for the agent to start. The script writes the pid to another
  // name and renames it, so a half-written number is never read.
  for (int i = 0; i < 2000 && pid.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid = readFile(ctl + "/pid");
  }
  ASSERT_FALSE(pid.empty()) << bot->log();
  // Both files go before the kill: without "hang" the agent for job 8 succeeds at once, and
  // without "pid" TearDown() has no old process to signal.
  fs::remove(ctl + "/hang");
  fs::remove(ctl + "/pid");
  ASSERT_EQ(::kill(std::atoi(pid.c_str()), SIGTERM), 0);

  ASSERT_TRUE(bot->waitForLogCount("] FAILED after ", 1)) << bot->log();
  // One copy of the log serves all the checks below, so the order of its lines can be compared.
  const std::string log = bot->log();
  auto failed = linesWith(log, "[job acme/api#7] FAILED after ");
  ASSERT_EQ(failed.size(), 1u) << log;
  EXPECT_NE(failed[0].find(": claude: signal: terminated"), std::string::npos) << failed[0];
  auto preserved = linesWith(log, "[workspace] preserved at ");
  ASSERT_EQ(preserved.size(), 1u) << log;
  // Skips the four characters of " at ", leaving the path that ends the line.
  std::string path = preserved[0].substr(preserved[0].find(" at ") + 4);
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(ws));
  EXPECT_TRUE(fs::exists(path + "/repo/.git")) << path;
  // The workspace is reported before the failure, which is why waiting for the FAILED line alone
  // is enough to find both.
  EXPECT_LT(log.find("[workspace] preserved"), log.find("] FAILED after ")) << log;

  // The worker goes on with the next job.
  ASSERT_EQ(deliver(trigger(8)), 202);
  ASSERT_TRUE(bot->waitForLogCount("[job acme/api#8] done in ", 1)) << bot->log();
}

TEST_F(Fault, ClientGoneMidRequest) {
  const std::string body = trigger(7);
  const std::string full = signedRequest(body);
  // Offset of the first body byte, just past the blank line that ends the head.
  const size_t headEnd = full.find("\r\n\r\n") + 4;
  struct Case {
    const char* name;
    size_t bytes;  // how much of the request is sent
    bool reset;    // end with a reset instead of a close
  };
  // The first case stops inside the head, and the other three stop inside the body, the last of
  // them one byte short of a complete request.
  const Case cases[] = {
      {"head cut short", headEnd / 2, false},
      {"body cut short", headEnd + body.size() / 2, false},
      {"reset in the body", headEnd + body.size() / 2, true},
      {"all but the last byte", full.size() - 1, false},
  };
  size_t bodyCuts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Connection conn(port);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn.send(std::string_view(full).substr(0, c.bytes)));
      if (c.reset) {
        // Lingering for zero seconds makes the close at the end of this block send a reset instead
        // of an orderly end.
        linger l{1, 0};
        ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
    }
    // Only a complete head is logged, so the first case adds nothing and the count ends at 3.
    if (c.bytes > headEnd) bodyCuts++;
    // The request line is logged once the head is in; let each case be read
    // before the next.
    ASSERT_TRUE(bot->waitForLogCount("POST /gitea-webhook from ", bodyCuts)) << bot->log();
  }
  // Still serving, and none of the cut requests was queued.
  ASSERT_EQ(deliver(skip(9)), 200);
  ASSERT_EQ(deliver(trigger(10)), 202);
  ASSERT_TRUE(bot->waitForLogCount("[job acme/api#10] done in ", 1)) << bot->log();
  const std::string log = bot->log();
  // Only delivery 10 may be queued. The request lines are the 3 cut in the body plus deliveries 9
  // and 10, so 5 in all.
  EXPECT_EQ(occurrences(log, "[queue] "), 1u) << log;
  EXPECT_EQ(occurrences(log, "[job acme/api#7]"), 0u) << log;
  EXPECT_EQ(occurrences(log, "POST /gitea-webhook from "), bodyCuts + 2) << log;
}

TEST_F(Fault, ManyIdleConnectionsWhileServing) {
  constexpr int kIdle = 500;
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kIdle; i++) {
    idle.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(idle.back()->ok()) << i;
    // Half of them stop in the middle of a request head.
    if (i % 2) {
      // The blank line that would end the head is left out, so the service keeps waiting for more.
      ASSERT_TRUE(idle.back()->send("POST /gitea-webhook HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
  }
  // Deliveries on fresh connections and on one kept alive, all while the
  // idle ones are held.
  int triggers = 0;
  Connection keep(port);
  ASSERT_TRUE(keep.ok());
  for (int i = 0; i < 40; i++) {
    // Fires for i = 0, 8, 16, 24 and 32, so 5 jobs. These are all even, so every trigger uses the
    // kept connection and the fresh ones carry only skips.
    bool fires = i % 8 == 0;
    std::string body = fires ? trigger(100 + i) : skip(100 + i);
    triggers += fires;
    std::optional<HttpReply> r;
    if (i % 2) {
      r = httpExchange(port, signedRequest(body));
    } else {
      // The request must not ask for a close, or the next even round would find the connection
      // gone.
      ASSERT_TRUE(keep.send(signedRequest(body, false)));
      r = keep.read();
    }
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, fires ? 202 : 200) << i;
  }
  ASSERT_TRUE(bot->waitForLogCount("] done in ", static_cast<size_t>(triggers))) << bot->log();
  // The idle connections were never dropped to make room.
  for (auto& c : idle) ASSERT_FALSE(c->waitClosed(std::chrono::milliseconds(1)));
}

TEST_F(Fault, BadSignatureFloodLetsGoodDeliveriesThrough) {
  constexpr int kBadThreads = 4, kBadEach = 100, kGoodThreads = 2, kGoodEach = 50;
  // A body that would be skipped if accepted: a bad signature let through would show as an extra
  // [skip] line in the counts at the end.
  const std::string body = skip(7);
  const std::string right = hmacSha256Hex(kSecret, body);
  std::string upper = right;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Signatures that must all be refused.
  const std::vector<std::vector<std::pair<std::string, std::string>>> bad = {
      {{"X-Gitea-Signature", hmacSha256Hex("another secret", body)}},
      {},
      {{"X-Gitea-Signature", upper}},
      {{"X-Gitea-Signature", right.substr(0, 63)}},
      {{"X-Gitea-Signature", right + "0"}},
      {{"X-Gitea-Signature", hmacSha256Hex(kSecret, body + " ")}},
      {{"X-Gitea-Signature", ""}, {"X-Gogs-Signature", "00"}},
  };
  std::atomic<int> badRefused{0}, badOther{0}, goodRight{0}, goodOther{0}, triggers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kBadThreads; t++) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      Connection c(port);
      for (int i = 0; i < kBadEach; i++) {
        // Threads start at different entries and go round the list: with 7 entries, t = 1 and i =
        // 6 gives entry 0. In 100 rounds each thread sends every kind.
        auto headers = bad[static_cast<size_t>(t + i) % bad.size()];
        headers.emplace_back("X-Gitea-Event", "issues");
        std::optional<HttpReply> r;
        // A failed send or a missing reply leaves r empty and counts as badOther, so a dropped
        // connection fails the test as well.
        if (c.send(postRequest("/gitea-webhook", body, headers, false))) r = c.read();
        (r && r->status == 401 ? badRefused : badOther)++;
      }
    });
  }
  for (int t = 0; t < kGoodThreads; t++) {
    threads.emplace_back([&, t] {
      Connection c(port);
      for (int i = 0; i < kGoodEach; i++) {
        bool fires = i % 10 == 0;
        // Numbers run from 1000 to 1049 and from 2000 to 2049, so no two good deliveries name the
        // same issue.
        int number = 1000 * (t + 1) + i;
        std::optional<HttpReply> r;
        if (c.send(signedRequest(fires ? trigger(number) : skip(number), false))) r = c.read();
        if (fires) triggers++;
        (r && r->status == (fires ? 202 : 200) && r->body.empty() ? goodRight : goodOther)++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(badRefused, kBadThreads * kBadEach);
  EXPECT_EQ(badOther, 0);
  EXPECT_EQ(goodRight, kGoodThreads * kGoodEach);
  EXPECT_EQ(goodOther, 0);
  ASSERT_TRUE(bot->waitForLogCount("] done in ", static_cast<size_t>(triggers.load()))) << bot->log();
  const std::string log = bot->log();
  // Each good thread fires at i = 0, 10, 20, 30 and 40, so 10 deliveries are queued and 100 - 10 =
  // 90 skipped. The 400 bad ones must add to neither count.
  EXPECT_EQ(occurrences(log, "[queue] "), static_cast<size_t>(triggers.load()));
  EXPECT_EQ(occurrences(log, "[skip] "), static_cast<size_t>(kGoodThreads * kGoodEach - triggers.load()));
}

}  // namespace
