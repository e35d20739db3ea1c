/*
 * Tables of inputs and exact expected texts for the number and time formatters. Two rounding
 * habits are pinned: percentages and durations go to the nearest value, while rates and remaining
 * time drop the fraction. Inputs at the edges of double and 64-bit integers need a defined answer,
 * because casting an out-of-range or NaN double to an integer is undefined in C++.
 */
#include "tui/draw/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nozzlefetch::tui {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FractionTest, FractionAndPercentRoundHalvesAwayFromZero) {
  struct Case {
    const char* name;
    std::uint64_t done, total;
    double fraction;
    int percent;
  };
  // Zero of zero gives 0 instead of the NaN of 0/0, and 5 of 2 is held at 1. 199 of 200 is 99.5 %,
  // so it shows 100 before the work is complete.
  const Case cases[] = {
      {"nothing of nothing", 0, 0, 0, 0},
      {"one third", 1, 3, 1.0 / 3, 33},
      {"two thirds", 2, 3, 2.0 / 3, 67},
      {"half a percent goes up", 1, 200, 0.005, 1},
      {"below half a percent", 1, 201, 1.0 / 201, 0},
      {"99.5 goes up", 199, 200, 0.995, 100},
      {"complete", 7, 7, 1, 100},
      {"more than total", 5, 2, 1, 100},
      {"three quarters", 3, 4, 0.75, 75},
      {"largest counts", kMaxU64, kMaxU64, 1, 100},
  };
  for (const auto& c : cases) {
    // Names the failing row; EXPECT lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(progress(c.done, c.total), c.fraction);
    EXPECT_EQ(percent(c.done, c.total), c.percent);
  }
}

TEST(FractionTest, PercentOfAFractionClampsAndIgnoresNaN) {
  EXPECT_EQ(percentOf(0.25), 25);
  // 0.125 is exact in binary, so this is a true half: 12.5 becomes 13, where half-to-even would
  // give 12.
  EXPECT_EQ(percentOf(0.125), 13);
  EXPECT_EQ(percentOf(1.7), 100);
  EXPECT_EQ(percentOf(-0.2), 0);
  EXPECT_EQ(percentOf(kNaN), 0);
}

TEST(ClampFloatTest, FollowsFloatingPointMinAndMax) {
  EXPECT_EQ(clampFloat(1.5, 0, 1), 1);
  EXPECT_EQ(clampFloat(-0.2, 0, 1), 0);
  EXPECT_EQ(clampFloat(0.3, 0, 1), 0.3);
  // Lowering to 1 leaves 0.5, then raising to 2 gives 2; the other order would end at 1.
  EXPECT_EQ(clampFloat(0.5, 2, 1), 2) << "low above high gives low";
  // NaN is unequal to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(clampFloat(kNaN, 0, 1)));
}

TEST(FormatBytesTest, UnitsOf1024WithPrintfRounding) {
  struct Case {
    std::uint64_t bytes;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1152, "1.12 KB"},  // 1.125: the exact half goes to the even digit
      {1160, "1.13 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},  // unit chosen before rounding
      {1048576, "1.00 MB"},
      {5ULL << 30, "5.00 GB"},
      {1ULL << 40, "1.00 TB"},
      {1ULL << 50, "1.00 PB"},
      {1ULL << 60, "1.00 EB"},
      {kMaxU64, "16.00 EB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatBytes(c.bytes), c.want);
  }
}

TEST(FormatBytesPerSecondTest, TruncatesAndSaturates) {
  struct Case {
    const char* name;
    double rate;
    const char* want;
  };
  // 2^64 does not fit in 64 bits, so it must be caught before a cast; the double just below it,
  // 2^64 - 2048, still converts.
  const Case cases[] = {
      {"zero", 0, "0 B/s"},
      {"negative", -5, "0 B/s"},
      {"infinite", kInf, "0 B/s"},
      {"negative infinite", -kInf, "0 B/s"},
      {"not a number", kNaN, "0 B/s"},
      {"half a byte truncates to zero", 0.5, "0 B/s"},
      {"just below a kilobyte", 1023.9, "1023 B/s"},
      {"fraction dropped before formatting", 1536.7, "1.50 KB/s"},
      {"megabytes", 2.5e6, "2.38 MB/s"},
      {"largest double below 2^64", 18446744073709549568.0, "16.00 EB/s"},
      {"2^64 saturates", 18446744073709551616.0, "16.00 EB/s"},
      {"far beyond 2^64 saturates", 1e300, "16.00 EB/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatBytesPerSecond(c.rate), c.want);
  }
}

TEST(FormatDurationTest, NearestSecondHalvesUpNoHourLimit) {
  struct Case {
    const char* name;
    nanoseconds duration;
    const char* want;
  };
  // 59.5 s rounds to 60 before the split, so the carry reaches the minutes. The most negative
  // value has no positive counterpart in int64, so it cannot be handled by flipping the sign.
  const Case cases[] = {
      {"zero", nanoseconds(0), "00:00:00"},
      {"negative", seconds(-5), "00:00:00"},
      {"most negative", nanoseconds(std::numeric_limits<std::int64_t>::min()), "00:00:00"},
      {"half a second goes up", milliseconds(59500), "00:01:00"},
      {"1.5 s", milliseconds(1500), "00:00:02"},
      {"just below 1.5 s", nanoseconds(1499999999), "00:00:01"},
      {"hour minute second", seconds(3661), "01:01:01"},
      {"hundred hours", seconds(100 * 3600), "100:00:00"},
      {"2^31 seconds", seconds(1LL << 31), "596523:14:08"},
      {"int64 maximum", nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047:47:17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatDuration(c.duration), c.want);
  }
}

TEST(EtaStringTest, TruncatesAndSaturates) {
  struct Case {
    const char* name;
    std::uint64_t total, done;
    double rate;
    const char* want;
  };
  // 1000 / 3 is 333.3 s, cut to 333, or 5:33. With done above total, an unsigned subtraction would
  // wrap to a huge count. The two tiny rates push the quotient to infinity; the result stops at
  // the int64 nanosecond limit, 9223372036.85 s, and ends in :16 where formatDuration rounds the
  // same limit to :17.
  const Case cases[] = {
      {"six seconds", 10000, 4000, 1000, "00:00:06"},
      {"five and a half minutes", 1000, 0, 3, "00:05:33"},
      {"fraction dropped: 1.9 s", 19, 0, 10, "00:00:01"},
      {"done equals total", 100, 100, 5, "00:00:00"},
      {"done above total", 100, 200, 5, "00:00:00"},
      {"nothing to do", 0, 0, 5, "00:00:00"},
      {"rate zero", 100, 0, 0, "00:00:00"},
      {"negative rate", 100, 0, -1, "00:00:00"},
      {"rate not a number", 100, 0, kNaN, "00:00:00"},
      {"infinite rate", 100, 0, kInf, "00:00:00"},
      {"beyond 292 years saturates", kMaxU64, 0, 1e-300, "2562047:47:16"},
      {"smallest positive rate", 1, 0, std::numeric_limits<double>::denorm_min(), "2562047:47:16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(etaString(c.total, c.done, c.rate), c.want);
  }
}

}  // namespace
}  // namespace nozzlefetch::tui
