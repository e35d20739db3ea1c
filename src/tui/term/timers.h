#pragma once

// The loop's one-shot timers (Tick commands): when each is due and which
// are due now.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/time_point.h"
#include "tui/term/program.h"

namespace nozzlefetch::tui::term {

class Timers {
 public:
  struct Timer {
    base::TimePoint due;
    std::function<Msg(base::TimePoint)> fn;
  };

  bool empty() const { return timers_.empty(); }
  void add(base::TimePoint due, std::function<Msg(base::TimePoint)> fn);
  /// Removes the timers due at `now` and hands them back, earliest first
  /// (timers due at the same time in the order they were added).
  std::vector<Timer> takeDue(base::TimePoint now);
  /// The time from `now` until the next timer is due (negative when one is
  /// overdue); nullopt without timers.
  std::optional<std::chrono::nanoseconds> untilNext(base::TimePoint now) const;

 private:
  std::vector<Timer> timers_;
};

}  // namespace nozzlefetch::tui::term
