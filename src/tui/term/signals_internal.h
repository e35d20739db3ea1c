#pragma once

#include <signal.h>

#include <memory>

#include "base/result.h"

namespace nozzlefetch::tui::term {

// Bytes on the loop's wake pipe: one per signal received, and the stop byte.
inline constexpr char kInterruptByte = 'I';  // SIGINT
inline constexpr char kTerminateByte = 'T';  // SIGTERM, SIGHUP
inline constexpr char kResizeByte = 'W';     // SIGWINCH
inline constexpr char kSuspendByte = 'Z';    // SIGTSTP
inline constexpr char kResumeByte = 'C';     // SIGCONT
inline constexpr char kStopByte = 'S';       // the loop ends

/// Blocks the signals that wake the loop on the calling thread while it
/// lives (threads it starts inherit the mask); the mask comes back on
/// destruction.
class WakingSignalsBlocked {
 public:
  WakingSignalsBlocked();
  ~WakingSignalsBlocked();
  /// The mask from before.
  const sigset_t& before() const { return before_; }
  WakingSignalsBlocked(const WakingSignalsBlocked&) = delete;
  WakingSignalsBlocked& operator=(const WakingSignalsBlocked&) = delete;

 private:
  sigset_t before_;
};

/// The process's signal handling while a loop runs: SIGINT, SIGTERM, SIGHUP,
/// SIGWINCH, SIGTSTP and SIGCONT write their byte to `wakeFd` (non-blocking);
/// SIGPIPE and SIGTTIN are ignored; the fatal signals restore the terminal and re-raise.
/// The previous dispositions come back on destruction. One at a time.
class SignalScope {
 public:
  static base::Result<std::unique_ptr<SignalScope>> install(int wakeFd);
  ~SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

  /// Stops the process's group as the terminal's suspend key would; returns
  /// once the process is continued. Called on the loop thread after the
  /// terminal was left.
  void suspendProcess();
  /// From now on SIGINT, SIGTERM and SIGHUP are held (base::TerminationHold)
  /// past the scope's end, until the program's last output was handed off.
  void holdTermination();

 private:
  SignalScope() = default;
};

}  // namespace nozzlefetch::tui::term
