#include "base/time_point.h"

namespace nozzlefetch::base {

TimePoint TimePoint::now() {
  TimePoint point;
  point.set_ = true;
  point.wall_ = std::chrono::system_clock::now();
  point.mono_ = std::chrono::steady_clock::now();
  return point;
}

TimePoint TimePoint::fromWall(Wall wall) {
  TimePoint point;
  point.set_ = true;
  point.wall_ = wall;
  return point;
}

std::chrono::nanoseconds TimePoint::since(const TimePoint& other) const {
  if (mono_ && other.mono_) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*mono_ - *other.mono_);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(wall_ - other.wall_);
}

TimePoint TimePoint::plus(std::chrono::nanoseconds delta) const {
  TimePoint point = *this;
  point.wall_ += std::chrono::duration_cast<Wall::duration>(delta);
  if (point.mono_) *point.mono_ += delta;
  return point;
}

bool TimePoint::operator==(const TimePoint& other) const {
  if (set_ != other.set_) return false;
  if (!set_) return true;
  return since(other).count() == 0;
}

}  // namespace nozzlefetch::base
