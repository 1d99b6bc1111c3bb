#include "clean_stop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

TEST(CleanStop, StopLineCountsAndSaysWhatBecameOfTheWaitingJobs) {
  struct Case {
    int signal;
    std::size_t interrupted, waiting;
    bool journal;
    std::string want;
  };
  const Case cases[] = {
      {SIGTERM, 1, 2, true,
       "stopping on SIGTERM: 1 running job interrupted, 2 waiting jobs kept in the journal"},
      {SIGTERM, 1, 2, false, "stopping on SIGTERM: 1 running job interrupted, 2 waiting jobs lost"},
      {SIGINT, 0, 1, false, "stopping on SIGINT: 0 running jobs interrupted, 1 waiting job lost"},
      {SIGINT, 3, 0, true,
       "stopping on SIGINT: 3 running jobs interrupted, 0 waiting jobs kept in the journal"},
  };
  for (const auto& c : cases) EXPECT_EQ(stopLine(c.signal, c.interrupted, c.waiting, c.journal), c.want);
}

TEST(CleanStop, BlockedStopSignalsAreTakenByTheWait) {
  // On a thread of its own: the mask is the thread's, and the signal is sent to it alone.
  std::thread([] {
    ASSERT_TRUE(blockStopSignals().ok());
    for (int sig : {SIGTERM, SIGINT}) {
      // Sent before the wait, it is kept pending rather than ending the process.
      ASSERT_EQ(::pthread_kill(::pthread_self(), sig), 0);
      EXPECT_EQ(waitForStopSignal(), sig);
    }
  }).join();
}

namespace {

Job jobFor(const std::string& repo, std::int64_t number) {
  Job job;
  job.Event.Repository.FullName = repo;
  job.Trigger.Number = number;
  return job;
}

struct Seen : JobObserver {
  std::vector<std::string> ends;
  void jobFinished(const Job& job, const Status& outcome, Duration) override {
    ends.push_back("#" + std::to_string(job.Trigger.Number) + (outcome.ok() ? " ok" : " failed"));
  }
};

}  // namespace

TEST(CleanStop, OnlyFailuresAfterTheStopBeganAreInterruptions) {
  Interruptions stop;
  Seen seen;
  UnlessInterrupted filtered(seen, stop);
  const auto end = [&](const Job& job, const Status& outcome) {
    stop.jobFinished(job, outcome, Duration{});
    filtered.jobFinished(job, outcome, Duration{});
  };
  end(jobFor("acme/api", 1), makeError("claude: exit status 1"));
  EXPECT_EQ(stop.count(), 0u);
  EXPECT_FALSE(stop.begun());
  stop.begin();
  end(jobFor("acme/api", 2), okStatus());
  end(jobFor("acme/web", 3), makeError("claude: signal: terminated"));
  EXPECT_TRUE(stop.begun());
  EXPECT_EQ(stop.count(), 1u);
  EXPECT_EQ(stop.items(), (std::vector<std::pair<std::string, std::int64_t>>{{"acme/web", 3}}));
  // What the stop cut short is not passed on as the job's failure.
  EXPECT_EQ(seen.ends, (std::vector<std::string>{"#1 failed", "#2 ok"}));
}
