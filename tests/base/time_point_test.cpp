#include "base/time_point.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "base/time_point_internal.h"

namespace nozzlefetch::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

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

// The nanoseconds of a reading taken as anything else put log and activity
// times up to about 16 minutes off, and out of order within a second.
TEST(TimePointTest, WallClockReadingKeepsItsNanoseconds) {
  struct Case {
    const char* name;
    struct timespec reading;
    nanoseconds sinceEpoch;
  };
  const Case cases[] = {
      {"epoch", {0, 0}, nanoseconds(0)},
      {"one nanosecond in", {1'700'000'000, 1}, seconds(1'700'000'000) + nanoseconds(1)},
      {"last nanosecond of a second",
       {1'700'000'000, 999'999'999},
       seconds(1'700'000'000) + nanoseconds(999'999'999)},
      {"past 2038", {4'102'444'800, 500'000'000}, seconds(4'102'444'800) + milliseconds(500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wallFromTimespec(c.reading).time_since_epoch(), c.sinceEpoch);
  }
}

// The wall clock read through the C library is the system clock: the two
// agree to well within a second (the slack allows for a clock step between
// the readings).
TEST(TimePointTest, WallClockAgreesWithTheSystemClock) {
  const auto before = std::chrono::system_clock::now();
  const TimePoint::Wall wall = TimePoint::wallNow();
  const TimePoint::Wall point = TimePoint::now().wall();
  const auto after = std::chrono::system_clock::now();
  for (const TimePoint::Wall read : {wall, point}) {
    EXPECT_GE(read, before - milliseconds(500));
    EXPECT_LE(read, after + milliseconds(500));
  }
}

}  // namespace
}  // namespace nozzlefetch::base
