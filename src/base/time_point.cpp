/*
 * Takes readings of the system and steady clocks and does arithmetic on them. now() stores both
 * readings while fromWall() leaves the monotonic one out, and since() picks its clock by what the
 * two points hold. operator== and plus() follow that choice, so comparing and shifting points
 * agree with measuring between them.
 */
#include "base/time_point.h"

#include <time.h>

#include <ctime>

#include "base/time_point_internal.h"

// Times past 2038 on 32-bit targets: the build asks for _TIME_BITS=64, which
// glibc honours from 2.34 on.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
static_assert(sizeof(std::time_t) == 8, "64-bit time_t needed (_TIME_BITS=64)");
#endif

namespace nozzlefetch::base {

TimePoint TimePoint::now() {
  TimePoint point;
  point.set_ = true;
  point.wall_ = wallNow();
  point.mono_ = std::chrono::steady_clock::now();
  return point;
}

TimePoint::Wall TimePoint::wallNow() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::chrono::system_clock::now();
  return wallFromTimespec(now);
}

// Seconds and nanoseconds are added at nanosecond precision before the cast to the clock's own
// unit: tv_sec 1 with tv_nsec 500000000 gives 1.5 s after the epoch.
TimePoint::Wall wallFromTimespec(const struct timespec& reading) {
  return TimePoint::Wall(std::chrono::duration_cast<TimePoint::Wall::duration>(
      std::chrono::seconds(reading.tv_sec) + std::chrono::nanoseconds(reading.tv_nsec)));
}

TimePoint TimePoint::fromWall(Wall wall) {
  TimePoint point;
  point.set_ = true;
  point.wall_ = wall;
  return point;
}

std::chrono::nanoseconds TimePoint::since(const TimePoint& other) const {
  // With one monotonic reading missing the wall clocks are compared, so a clock adjustment between
  // the two points shows in the result.
  if (mono_ && other.mono_) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*mono_ - *other.mono_);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(wall_ - other.wall_);
}

TimePoint TimePoint::plus(std::chrono::nanoseconds delta) const {
  TimePoint point = *this;
  point.wall_ += std::chrono::duration_cast<Wall::duration>(delta);
  // Shifting the wall clock alone would be lost on since(), which prefers the monotonic readings.
  if (point.mono_) *point.mono_ += delta;
  return point;
}

bool TimePoint::operator==(const TimePoint& other) const {
  // Unset points equal only each other; this is settled first because since() needs both points
  // set.
  if (set_ != other.set_) return false;
  if (!set_) return true;
  return since(other).count() == 0;
}

}  // namespace nozzlefetch::base
