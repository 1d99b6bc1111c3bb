// The whole intake of one delivery (judgeDelivery: signature, decoding,
// decision; then the skip hint) next to its floor: HMAC-SHA-256 alone and the
// validity parse alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "gitea/events.h"
#include "gitea/json_validity.h"
#include "jobs/job_queue.h"
#include "webhook/endpoint.h"
#include "webhook/intake.h"
#include "webhook/triggers.h"

namespace {

const std::string kSecret = "bench-secret";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in || ss.str().empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return ss.str();
}

std::string readFixture(const std::string& name) {
  return readFile(std::string(VORNA_FIXTURES_DIR) + "/gitea/" + name);
}

// Replaces the first "body" value after `after` with `len` bytes of prose,
// `inset` placed after its first sentence.
std::string withBody(std::string json, const std::string& after, size_t len, const std::string& inset = "") {
  size_t at = json.find("\"body\": \"", json.find(after));
  size_t start = at + 9;
  size_t end = json.find("\",\n", start);
  std::string prose;
  const std::string words = "The retry path needs a regression test; see `auth/refresh.go` line 42. ";
  while (prose.size() < len) prose += words;
  prose.insert(words.size(), inset);
  prose.resize(len);
  return json.replace(start, end - start, prose);
}

struct Delivery {
  std::string event;
  std::string body;
  std::string signature;
};

// A comment delivery of about 3 KB (a Gitea issue comment delivery with the
// user and repository records cut down, bench/issue_comment-3k.json), a pull
// request delivery of 20 KB (the fixture with a long description), and one of
// 21.6 KB whose 9.5 KB description holds @vorna only inside an e-mail address
// (no mention), none summoning the bot: the skip path does every step, hint
// included.
const Delivery& delivery(int which) {
  static const Delivery comment = [] {
    std::string body = readFile(std::string(VORNA_BENCH_DIR) + "/issue_comment-3k.json");
    return Delivery{"issue_comment", body, hmacSha256Hex(kSecret, body)};
  }();
  static const Delivery pr = [] {
    std::string body = withBody(readFixture("pull_request-opened.json"), "\"pull_request\"", 8000);
    while (body.size() < 20 * 1024)
      body = withBody(body, "\"pull_request\"", 8000 + (20 * 1024 - body.size()));
    return Delivery{"pull_request", body, hmacSha256Hex(kSecret, body)};
  }();
  static const Delivery address = [] {
    std::string body = withBody(readFixture("pull_request-opened.json"), "\"pull_request\"", 9500,
                                "Logs from dave@vorna.example attached. ");
    return Delivery{"pull_request", body, hmacSha256Hex(kSecret, body)};
  }();
  return which == 0 ? comment : which == 1 ? pr : address;
}

void setLabel(benchmark::State& state, const Delivery& d) {
  state.SetLabel(d.event + " " + std::to_string(d.body.size()) + " B");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.body.size()));
}

void BM_Intake(benchmark::State& state) {
  const Delivery& d = delivery(static_cast<int>(state.range(0)));
  Config cfg;
  cfg.WebhookSecret = kSecret;
  for (auto _ : state) {
    Judgement j = judgeDelivery(cfg, d.event, d.body, d.signature);
    if (j.fault != DeliveryFault::None || j.trigger) {
      state.SkipWithError("unexpected decision");
      break;
    }
    std::string hint = skipHint(d.event, j.event);
    benchmark::DoNotOptimize(j);
    benchmark::DoNotOptimize(hint);
  }
  setLabel(state, d);
}

void BM_FloorHmac(benchmark::State& state) {
  const Delivery& d = delivery(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hmacSha256Hex(kSecret, d.body));
  setLabel(state, d);
}

void BM_FloorValidity(benchmark::State& state) {
  const Delivery& d = delivery(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(isValidJSON(d.body));
  setLabel(state, d);
}

// The endpoint itself as a request thread calls it, log lines included (into
// a sink that drops them): what the intake costs in the service.
void BM_Endpoint(benchmark::State& state) {
  const Delivery& d = delivery(static_cast<int>(state.range(0)));
  setLogSink([](const std::string&) {});
  Config cfg;
  cfg.WebhookSecret = kSecret;
  JobQueue queue;  // nothing takes: a trigger would only wait in it
  Intake intake(queue, cfg);
  for (auto _ : state) {
    HttpRequest req;
    req.method = "POST";
    req.target = req.path = kWebhookPath;
    req.peer = "127.0.0.1:40312";
    req.headers = {{"Host", "127.0.0.1"}, {"X-Gitea-Event", d.event}, {"X-Gitea-Signature", d.signature}};
    req.readBody = [&d](std::size_t) { return Result<std::string>(d.body); };
    HttpResponse res = handleWebhook(req, intake, cfg);
    if (res.status != 200) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(res);
  }
  setLogSink(nullptr);
  setLabel(state, d);
}

// Log lines of a skipped delivery's length (two a request) to standard error,
// sent to /dev/null, from many request threads at once: the log's own cost and
// how it scales with the threads.
void BM_LogLines(benchmark::State& state) {
  static int saved = -1;
  if (state.thread_index() == 0) {
    saved = ::dup(STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  const std::string request = "POST /gitea-webhook from 127.0.0.1:40312 event=issue_comment";
  const std::string skip =
      "[skip] issue_comment(action=created) on acme/api by @alice \u2014 no vorna trigger; comment does not "
      "mention @vorna";
  for (auto _ : state) {
    logLine(request);
    logLine(skip);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  if (state.thread_index() == 0) {
    flushLog();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
}

}  // namespace

BENCHMARK(BM_LogLines)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();
BENCHMARK(BM_Intake)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_FloorHmac)->Arg(0)->Arg(1)->Arg(2);
// Many request threads at once: the algorithm's look-up is shared by them.
BENCHMARK(BM_FloorHmac)->Arg(0)->Threads(8)->UseRealTime();
BENCHMARK(BM_FloorValidity)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Endpoint)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK_MAIN();
