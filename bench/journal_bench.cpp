// What the job journal costs a summons: accept() (one durable transaction:
// replay check, count, insert, WAL sync), a job's whole record (accept,
// running, done), the same from several threads at once, and the floor: one
// 4 KB page written in place and fdatasync on the same file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "journal/journal.h"

namespace {

namespace fs = std::filesystem;

// A directory of its own under VORNA_BENCH_DIR (else TMPDIR, else /tmp): the
// figures are those of that file system.
class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("VORNA_BENCH_DIR");
    if (!base || !*base) base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorna-journal-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

std::unique_ptr<Journal> openOrDie(const std::string& dir) {
  auto j = Journal::open(dir);
  if (!j.ok()) {
    std::fprintf(stderr, "%s\n", j.error().message.c_str());
    std::exit(1);
  }
  return std::move(j).value();
}

// A 5 KB delivery, as a new issue that mentions the bot.
const JournalJob& sampleJob() {
  static const JournalJob job = [] {
    std::ifstream in(std::string(VORNA_FIXTURES_DIR) + "/gitea/issues-opened.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    JournalJob j;
    j.EventType = "issues";
    j.Body = ss.str();
    j.Repo = "alice/repo";
    j.Number = 42;
    j.Reason = "mention";
    j.Summoner = "alice";
    j.Title = "The retry path needs a regression test";
    j.HTMLURL = "https://gitea.example/alice/repo/issues/42";
    return j;
  }();
  return job;
}

// Distinct digests, so that no accept is taken for a replay.
std::string digestNo(std::int64_t n) {
  return bodyDigest(sampleJob().Body + std::to_string(n));
}

void fail(benchmark::State& state, const std::string& what) {
  state.SkipWithError(what.c_str());
}

void BM_Accept(benchmark::State& state) {
  BenchDir dir;
  auto journal = openOrDie(dir.path);
  std::vector<std::int64_t> waiting;
  std::int64_t n = 0;
  const WallTime now = std::chrono::system_clock::now();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string digest = digestNo(n++);
    if (waiting.size() == Journal::kCapacity) {
      // Make room outside the measurement: the bound is not what is measured.
      for (std::int64_t id : waiting)
        if (!journal->markRunning(id, now).ok() || !journal->markDone(id, now, {}).ok())
          fail(state, "make room");
      waiting.clear();
    }
    state.ResumeTiming();
    auto a = journal->accept(sampleJob(), digest, now);
    if (!a.ok() || a->Outcome != AcceptOutcome::Accepted) {
      fail(state, a.ok() ? "not accepted" : a.error().message);
      break;
    }
    waiting.push_back(a->ID);
  }
}

// accept, markRunning and markDone: three durable commits, what one job costs
// the journal. From state.threads() threads at once on one journal.
std::unique_ptr<Journal> shared;
BenchDir* sharedDir = nullptr;
std::atomic<std::int64_t> counter{0};

void BM_JobRecord(benchmark::State& state) {
  if (state.thread_index() == 0) {
    sharedDir = new BenchDir;
    shared = openOrDie(sharedDir->path);
  }
  const WallTime now = std::chrono::system_clock::now();
  for (auto _ : state) {
    const std::string digest = digestNo(counter++);
    auto a = shared->accept(sampleJob(), digest, now);
    if (!a.ok() || a->Outcome != AcceptOutcome::Accepted) {
      fail(state, a.ok() ? "not accepted" : a.error().message);
      break;
    }
    if (Status st = shared->markRunning(a->ID, now); !st.ok()) fail(state, st.error().message);
    if (Status st = shared->markDone(a->ID, now, std::chrono::seconds(1)); !st.ok())
      fail(state, st.error().message);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    shared.reset();
    delete sharedDir;
    sharedDir = nullptr;
  }
}

// The floor of one durable commit: a 4 KB page written and fdatasync, in
// place in a file of 1,000 pages, as SQLite rewrites its log from the start
// after each checkpoint (every 1,000 pages by default).
void BM_FloorFdatasync(benchmark::State& state) {
  BenchDir dir;
  const std::string file = dir.path + "/floor";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  constexpr off_t kPage = 4096, kPages = 1000;
  if (fd < 0 || ::posix_fallocate(fd, 0, kPage * kPages) != 0 || ::fsync(fd) != 0) {
    fail(state, "create " + file);
    return;
  }
  const std::string page(kPage, 'x');
  off_t n = 0;
  for (auto _ : state) {
    if (::pwrite(fd, page.data(), page.size(), (n++ % kPages) * kPage) != kPage || ::fdatasync(fd) != 0) {
      fail(state, "pwrite or fdatasync");
      break;
    }
  }
  ::close(fd);
}

}  // namespace

BENCHMARK(BM_Accept)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JobRecord)->ThreadRange(1, 16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorFdatasync)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
