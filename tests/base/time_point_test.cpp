#include "base/time_point.h"

#include <gtest/gtest.h>

namespace nozzlefetch::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(TimePointTest, UnsetDiffersFromEveryReading) {
  TimePoint unset;
  EXPECT_FALSE(unset.isSet());
  EXPECT_TRUE(TimePoint::now().isSet());
  EXPECT_FALSE(unset == TimePoint::now());
  EXPECT_TRUE(unset == TimePoint());
}

TEST(TimePointTest, DifferencesAtNanosecondResolution) {
  const TimePoint a = TimePoint::fromWall(TimePoint::Wall{} + std::chrono::hours(1000));
  const TimePoint b = a.plus(nanoseconds(350'000'001));
  EXPECT_EQ(b.since(a), nanoseconds(350'000'001));
  EXPECT_EQ(a.since(b), nanoseconds(-350'000'001));
  EXPECT_TRUE(b.after(a));
  EXPECT_FALSE(a.after(a));
  EXPECT_TRUE(a == TimePoint::fromWall(a.wall()));
}

TEST(TimePointTest, MonotonicReadingsWinWhenBothHaveOne) {
  const TimePoint start = TimePoint::now();
  const TimePoint later = start.plus(milliseconds(100));
  EXPECT_EQ(later.since(start), milliseconds(100));
}

}  // namespace
}  // namespace nozzlefetch::base
