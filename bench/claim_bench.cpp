// The shared journal's claim under load: JOBS jobs on as many items accepted
// into one PostgreSQL database (a cluster this program starts, as the tests'
// do) as fast as the queue's bound lets them, and claimed by 1 or 3
// instances' journals of 4 worker threads each;
// each job "runs" JOB_MS milliseconds and is ended. Prints the jobs per
// second and the claim's latency (the claim transaction as a worker sees it,
// empty claims not counted), p50 and p99.
//
//   claim_bench [JOBS=200] [JOB_MS=1000]   (runs 1x4 and 3x4)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal/pg_journal.h"
#include "pg_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double seconds = 0;
  std::vector<double> claimMs;
};

Figures run(const std::string& url, int instances, int workers, int jobs, int jobMs) {
  std::vector<std::unique_ptr<PgJournal>> js;
  for (int i = 0; i < instances; i++) {
    auto j = PgJournal::open(url, "bench-" + std::to_string(i), std::chrono::seconds(30));
    if (!j.ok()) {
      std::fprintf(stderr, "%s\n", j.error().message.c_str());
      std::exit(1);
    }
    js.push_back(std::move(j).value());
  }
  std::atomic<int> done{0};
  std::mutex mu;
  Figures f;
  const auto start = Clock::now();
  // The deliveries, as fast as the queue's bound lets them in.
  std::thread producer([&] {
    for (int n = 1; n <= jobs; n++) {
      JournalJob job;
      job.Repo = "acme/api";
      job.Number = n;
      job.EventType = "issue_comment";
      job.Body = "{\"bench\":" + std::to_string(n) + "}";
      job.HTMLURL = job.Title = job.Reason = job.Summoner = job.Signature = "x";
      for (;;) {
        auto a = js[n % instances]->accept(job, bodyDigest(job.Body), std::chrono::system_clock::now());
        if (a.ok() && a->Outcome == AcceptOutcome::Accepted) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < instances; i++)
    for (int w = 0; w < workers; w++)
      threads.emplace_back([&, i] {
        while (done < jobs) {
          const auto t0 = Clock::now();
          auto c = js[i]->claim(std::chrono::system_clock::now());
          const auto t1 = Clock::now();
          if (!c.ok() || !c.value()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          {
            std::lock_guard lock(mu);
            f.claimMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(jobMs));
          (void)js[i]->finish(c.value()->ID, JobState::Done, std::chrono::system_clock::now(),
                              std::chrono::milliseconds(jobMs), "", nullptr);
          done++;
        }
      });
  for (auto& t : threads) t.join();
  producer.join();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int jobMs = argc > 2 ? std::atoi(argv[2]) : 1000;
  testing_support::PgCluster pg;
  if (!pg.ok()) {
    std::fprintf(stderr, "%s\n", pg.error().c_str());
    return 1;
  }
  std::printf("%d jobs on %d items, each %d ms\n", jobs, jobs, jobMs);
  std::printf("%-12s %-8s %-8s %-14s %-14s\n", "instances", "seconds", "jobs/s", "claim p50 ms",
              "claim p99 ms");
  for (int instances : {1, 3}) {
    const std::string url = pg.newDatabase();
    Figures f = run(url, instances, 4, jobs, jobMs);
    std::printf("%-12s %-8.2f %-8.2f %-14.2f %-14.2f\n", (std::to_string(instances) + "x4").c_str(),
                f.seconds, jobs / f.seconds, percentile(f.claimMs, 0.5), percentile(f.claimMs, 0.99));
  }
  return 0;
}
