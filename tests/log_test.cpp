#include "log.h"

#include <gtest/gtest.h>

TEST(Log, placeholder) { EXPECT_EQ(formatDuration(std::chrono::minutes(20)), "20m0s"); }
