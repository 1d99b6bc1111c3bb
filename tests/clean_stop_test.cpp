#include "service/clean_stop.h"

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
