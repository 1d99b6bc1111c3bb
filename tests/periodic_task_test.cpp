#include "base/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "child_process.h"

using namespace std::chrono_literals;

TEST(PeriodicTask, RunsAtOnceOrAfterTheIntervalAndAgainUntilItGoes) {
  struct Case {
    PeriodicTask::First first;
    int atOnce;  // runs seen right after the start, before an interval can pass
  };
  for (const Case& c : {Case{PeriodicTask::First::Now, 1}, Case{PeriodicTask::First::AfterInterval, 0}}) {
    std::atomic<int> runs{0};
    {
      PeriodicTask slow(1h, c.first, [&] { runs++; });
      EXPECT_TRUE(e2e::waitUntil([&] { return runs == c.atOnce; }, 5s));
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(runs, c.atOnce);
    }  // an hour's wait does not hold up the destructor
    std::atomic<int> often{0};
    {
      PeriodicTask fast(10ms, c.first, [&] { often++; });
      EXPECT_TRUE(e2e::waitUntil([&] { return often >= 3; }, 10s));
    }
    const int seen = often;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(often, seen) << "no run after the object went";
  }
}
