#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_point.h"
#include "tui/draw/color.h"
#include "tui/model.h"

namespace nozzlefetch::tui::testing {

/// A fixed instant far from the epoch; test times are offsets from it.
inline base::TimePoint baseTime() {
  return base::TimePoint::fromWall(base::TimePoint::Wall{} + std::chrono::hours(480000));
}

/// A clock the test moves by hand; models keep a reference to it.
class FakeClock {
 public:
  base::TimePoint now = baseTime();
  void advance(std::chrono::nanoseconds delta) { now = now.plus(delta); }
  Clock fn() {
    return [this] { return now; };
  }
};

/// Sets the process-wide colour profile for one test and restores it after.
class ProfileGuard {
 public:
  explicit ProfileGuard(ColorProfile profile) : saved_(colorProfile()) { setColorProfile(profile); }
  ~ProfileGuard() { setColorProfile(saved_); }
  ProfileGuard(const ProfileGuard&) = delete;
  ProfileGuard& operator=(const ProfileGuard&) = delete;

 private:
  ColorProfile saved_;
};

/// Sets TZ for one test (glibc reads it again on tzset) and restores it.
class TimeZoneGuard {
 public:
  explicit TimeZoneGuard(const char* zone);
  ~TimeZoneGuard();
  TimeZoneGuard(const TimeZoneGuard&) = delete;
  TimeZoneGuard& operator=(const TimeZoneGuard&) = delete;

 private:
  bool hadZone_ = false;
  std::string saved_;
};

std::vector<std::string> splitLines(std::string_view text);

/// A model as newModel makes it, without queues, on `clock`.
model testModel(FakeClock& clock, Config cfg = {"v1.0.0", "10.0.0.5:990", "user1", ""});

}  // namespace nozzlefetch::tui::testing
