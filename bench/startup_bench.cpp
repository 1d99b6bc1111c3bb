// What the journal's resume costs start-up, before the listener opens:
// JournalService::start on a journal holding N waiting rows written while the
// service was down (more than the queue's bound can ever take), as the time
// to start and the number of syncs SQLite asks for. Rows are signed issue
// summonses; past the bound they are refused as "queue full".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "endpoint.h"
#include "journal.h"
#include "journal_startup.h"
#include "sqlite_sync_counter.h"

namespace {

namespace fs = std::filesystem;

const std::string kSecret = "bench-secret";

// A directory of its own under VORNA_BENCH_DIR (else TMPDIR, else /tmp): the
// figures are those of that file system.
std::string makeDir() {
  const char* base = std::getenv("VORNA_BENCH_DIR");
  if (!base || !*base) base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorna-startup-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

std::string issueBody(std::int64_t number) {
  return R"({"action":"opened","issue":{"number":)" + std::to_string(number) +
         R"(,"title":"Item","body":"@vorna go","user":{"login":"alice"}},)"
         R"("repository":{"full_name":"acme/api"},"sender":{"login":"alice"}})";
}

// The journal's schema, then `rows` waiting summonses in one transaction.
bool fill(const std::string& dir, std::int64_t rows) {
  if (!Journal::open(dir).ok()) return false;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  bool ok =
      sqlite3_open((dir + "/journal.sqlite3").c_str(), &db) == SQLITE_OK &&
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "INSERT INTO jobs (state, accepted_at, event_type, body, signature, body_sha256, "
                         "repository, number, reason, sender, title, branch, html_url) VALUES ('waiting', "
                         "?1, 'issues', ?2, ?3, ?4, 'acme/api', ?5, 'mention', 'alice', 'Item', '', '')",
                         -1, &st, nullptr) == SQLITE_OK;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  for (std::int64_t n = 1; ok && n <= rows; n++) {
    const std::string body = issueBody(n);
    const std::string signature = hmacSha256Hex(kSecret, body);
    const std::string digest = bodyDigest(body);
    sqlite3_bind_int64(st, 1, now);
    sqlite3_bind_blob(st, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, signature.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, digest.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 5, n);
    ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Standard error to /dev/null for its life: the lines start-up writes are
// not what is measured (journald would take them).
class Quiet {
 public:
  Quiet() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }
  ~Quiet() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

void BM_StartUp(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  Config cfg;
  cfg.WebhookSecret = kSecret;
  double syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cfg.StateDir = makeDir();
    if (!fill(cfg.StateDir, rows)) {
      state.SkipWithError("fill the journal");
      break;
    }
    std::unique_ptr<JournalService> service;
    {
      testing_support::SqliteSyncCounter counter;
      JobQueue queue;
      {
        Quiet quiet;
        state.ResumeTiming();
        auto started = JournalService::start(cfg, queue);
        state.PauseTiming();
        if (!started.ok()) {
          state.SkipWithError(started.error().message.c_str());
          break;
        }
        service = std::move(started).value();
      }
      syncs += static_cast<double>(counter.syncs());
      service.reset();  // before the counting VFS goes
    }
    std::error_code ec;
    fs::remove_all(cfg.StateDir, ec);
    state.ResumeTiming();
  }
  state.counters["syncs"] = benchmark::Counter(syncs, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_StartUp)->Arg(0)->Arg(3000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
