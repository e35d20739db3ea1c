/*
 * Swaps the termination handlers for one that only sets a bit per signal, and later puts the given
 * dispositions back and raises what was recorded.
 */
#include "base/termination_hold.h"

#include <atomic>
#include <cstddef>

namespace nozzlefetch::base {
namespace {

std::atomic<bool> holding{false};
std::atomic<unsigned> received{0};  // bit i: kSignals[i] came
std::array<struct sigaction, TerminationHold::kSignals.size()> restored;

void onHeldSignal(int signal) {
  for (std::size_t i = 0; i < TerminationHold::kSignals.size(); ++i) {
    if (TerminationHold::kSignals[i] == signal) received.fetch_or(1U << i);
  }
}

}  // namespace

void TerminationHold::hold(const std::array<struct sigaction, kSignals.size()>& restore) {
  // A second hold changes nothing, so the first call's dispositions stay the ones put back.
  if (holding.exchange(true)) return;
  restored = restore;
  received.store(0);
  struct sigaction record {};
  record.sa_handler = onHeldSignal;
  sigemptyset(&record.sa_mask);
  record.sa_flags = SA_RESTART;
  for (const int signal : kSignals) ::sigaction(signal, &record, nullptr);
}

void TerminationHold::release() {
  if (!holding.load()) return;
  // Comes before the raising, which would otherwise only reach onHeldSignal again.
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &restored[i], nullptr);
  holding.store(false);
  const unsigned came = received.exchange(0);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    // Repeats are merged: two SIGTERMs both set bit 1 and are raised once.
    if ((came & (1U << i)) != 0) ::raise(kSignals[i]);
  }
}

}  // namespace nozzlefetch::base
