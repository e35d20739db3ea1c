/*
 * Checks that timeouts too long for the clock still give a limited deadline with its poll wait
 * capped at one day, while zero and negative timeouts mean no limit.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "ftp/transport_internal.h"

namespace nozzlefetch::ftp {
namespace {

TEST(Deadline, TimeoutsBeyondTheClockRangeSaturate) {
  using namespace std::chrono_literals;
  // 2562047 hours is the largest whole-hour count that fits in signed 64-bit nanoseconds.
  for (const std::chrono::nanoseconds timeout :
       {std::chrono::nanoseconds(std::chrono::hours(2562047)), std::chrono::nanoseconds::max()}) {
    const Deadline deadline = Deadline::after(timeout);
    EXPECT_TRUE(deadline.limited());
    EXPECT_EQ(deadline.pollMillis(), 24 * 3600 * 1000);
    EXPECT_EQ(deadline.timeout(), timeout);
  }
  EXPECT_FALSE(Deadline::after(0s).limited());
  EXPECT_FALSE(Deadline::after(-1s).limited());
  EXPECT_EQ(Deadline::after(1ns).pollMillis() <= 1, true);
}

}  // namespace
}  // namespace nozzlefetch::ftp
