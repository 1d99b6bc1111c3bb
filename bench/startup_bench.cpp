// What the journal's resume costs start-up, before the listener opens:
// JournalService::open and resume on a journal holding N waiting rows written while the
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

#include "journal/journal.h"
#include "journal_rows.h"
#include "service/journal_service.h"
#include "sqlite_sync_counter.h"
#include "webhook/intake.h"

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

// The journal's schema, then `rows` waiting summonses in one transaction.
bool fill(const std::string& dir, std::int64_t rows) {
  if (!Journal::open(dir).ok()) return false;
  const std::string error = testing_support::writeWaitingRows(dir + "/journal.sqlite3", 1, rows, kSecret);
  if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
  return error.empty();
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
        auto started = JournalService::open(cfg);
        Status resumed = started.ok() ? okStatus() : Status(started.error());
        if (started.ok()) {
          Intake intake(queue, cfg, IntakeParts{.journal = &started.value()->journal()});
          resumed = started.value()->resume(cfg, intake);
        }
        state.PauseTiming();
        if (!resumed.ok()) {
          state.SkipWithError(resumed.error().message.c_str());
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
