// The loop's one-shot timers (see timers.h).
#include "tui/term/timers.h"

#include <algorithm>

namespace nozzlefetch::tui::term {

// Keeps pending timers unsorted, in the order they were added, so both queries scan the whole list
// and ordering is done only on the ones taken out.
void Timers::add(base::TimePoint due, std::function<Msg(base::TimePoint)> fn) {
  timers_.push_back(Timer{due, std::move(fn)});
}

std::vector<Timers::Timer> Timers::takeDue(base::TimePoint now) {
  std::vector<Timer> due;
  for (auto it = timers_.begin(); it != timers_.end();) {
    // A timer due exactly at `now` is taken too.
    if (!it->due.after(now)) {
      due.push_back(std::move(*it));
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  // The scan collected them in order of adding; a stable sort keeps that order for equal due
  // times.
  std::stable_sort(due.begin(), due.end(),
                   [](const Timer& a, const Timer& b) { return b.due.after(a.due); });
  return due;
}

std::optional<std::chrono::nanoseconds> Timers::untilNext(base::TimePoint now) const {
  std::optional<std::chrono::nanoseconds> wait;
  for (const Timer& timer : timers_) {
    const std::chrono::nanoseconds left = timer.due.since(now);
    if (!wait || left < *wait) wait = left;
  }
  return wait;
}

}  // namespace nozzlefetch::tui::term
