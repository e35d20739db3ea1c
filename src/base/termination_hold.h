#pragma once

// The end of a full-screen program: a termination signal that comes while
// the terminal is left must not end the process before the terminal got
// its last output (or a writer process was handed it), or the terminal stays
// on the program's screen, in its modes.

#include <signal.h>

#include <array>

namespace nozzlefetch::base {

/// Process-wide; one hold at a time.
class TerminationHold {
 public:
  /// The signals held: SIGINT, SIGTERM, SIGHUP.
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

  /// From now on the held signals are only recorded. `restore[i]`: what
  /// release puts back for kSignals[i] (the disposition from before the
  /// program's own handlers, which this replaces without a gap). Not from a
  /// signal handler.
  static void hold(const std::array<struct sigaction, kSignals.size()>& restore);
  /// Puts those dispositions back, then raises each held signal that came,
  /// so it acts as it would have: by default it ends the process. Nothing
  /// when nothing is held. Call once the terminal's output was handed off.
  static void release();
};

}  // namespace nozzlefetch::base
