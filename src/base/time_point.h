#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace nozzlefetch::base {

/// An instant of the system clock, optionally paired with a monotonic reading
/// taken at the same moment, or the unset value. Differences use the
/// monotonic readings when both points have one, else the wall clock.
class TimePoint {
 public:
  using Wall = std::chrono::system_clock::time_point;
  using Mono = std::chrono::steady_clock::time_point;

  /// The unset value; no clock reading produces it.
  TimePoint() = default;
  /// Reads both clocks.
  static TimePoint now();
  /// The system clock through the C library's 64-bit time call: the C++
  /// library's system_clock::now() of a 32-bit target built with 32-bit
  /// time_t (Debian 12 armhf) fails past January 2038.
  static Wall wallNow();
  /// A wall-clock instant without a monotonic reading (tests, parsed times).
  static TimePoint fromWall(Wall wall);

  bool isSet() const { return set_; }
  Wall wall() const { return wall_; }

  /// this − other in nanoseconds; both points must be set.
  std::chrono::nanoseconds since(const TimePoint& other) const;
  /// Strictly later than `other` (both set).
  bool after(const TimePoint& other) const { return since(other).count() > 0; }
  /// This point moved by `delta`, keeping the monotonic reading consistent.
  TimePoint plus(std::chrono::nanoseconds delta) const;

  bool operator==(const TimePoint& other) const;

 private:
  bool set_ = false;
  Wall wall_{};
  std::optional<Mono> mono_;
};

}  // namespace nozzlefetch::base
