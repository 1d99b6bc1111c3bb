// The whole intake of one delivery (signature, validity, decoding, decision,
// skip hint) next to its floor: HMAC-SHA-256 alone and the validity parse alone.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "endpoint.h"
#include "events.h"

namespace {

const std::string kSecret = "bench-secret";

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(VORNA_FIXTURES_DIR) + "/gitea/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the first "body" value after `after` with `len` bytes of prose.
std::string withBody(std::string json, const std::string& after, size_t len) {
  size_t at = json.find("\"body\": \"", json.find(after));
  size_t start = at + 9;
  size_t end = json.find("\",\n", start);
  std::string prose;
  const std::string words = "The retry path needs a regression test; see `auth/refresh.go` line 42. ";
  while (prose.size() < len) prose += words;
  prose.resize(len);
  return json.replace(start, end - start, prose);
}

struct Delivery {
  std::string event;
  std::string body;
  std::string signature;
};

// A comment delivery of about 3 KB and a pull request delivery of about 20 KB,
// both in the shape Gitea sends, neither summoning the bot (the skip path does
// every step, hint included).
const Delivery& delivery(int which) {
  static const Delivery comment = [] {
    std::string body = readFixture("issues-opened.json");
    body = withBody(body, "\"issue\"", 400);
    // Make it a comment delivery: an issue record plus a comment.
    size_t repo = body.find("\n  \"repository\": {") + 3;  // the top-level key
    std::string c =
        "\"comment\": {\n    \"id\": 1004,\n    \"html_url\": "
        "\"https://git.example.test/acme/api/issues/12#issuecomment-1004\",\n    \"user\": {\"id\": 2, "
        "\"login\": \"bob\", \"username\": \"bob\"},\n    \"body\": \"" +
        std::string(1200, 'x') + "\"\n  },\n  ";
    body.insert(repo, c);
    return Delivery{"issue_comment", body, hmacSha256Hex(kSecret, body)};
  }();
  static const Delivery pr = [] {
    std::string body = withBody(readFixture("pull_request-opened.json"), "\"pull_request\"", 8000);
    while (body.size() < 20 * 1024)
      body = withBody(body, "\"pull_request\"", 8000 + (20 * 1024 - body.size()));
    return Delivery{"pull_request", body, hmacSha256Hex(kSecret, body)};
  }();
  return which == 0 ? comment : pr;
}

void setLabel(benchmark::State& state, const Delivery& d) {
  state.SetLabel(d.event + " " + std::to_string(d.body.size()) + " B");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.body.size()));
}

void BM_Intake(benchmark::State& state) {
  const Delivery& d = delivery(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string digest = hmacSha256Hex(kSecret, d.body);
    bool ok = digest == d.signature && isValidJSON(d.body);
    Decision dec = DecideTrigger(d.event, d.body);
    std::string hint = skipHint(d.event, *dec.event);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(hint);
    if (dec.trigger || dec.err) state.SkipWithError("unexpected decision");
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

}  // namespace

BENCHMARK(BM_Intake)->Arg(0)->Arg(1);
BENCHMARK(BM_FloorHmac)->Arg(0)->Arg(1);
BENCHMARK(BM_FloorValidity)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
