#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace nozzlefetch::tui::term {

/// A size in character cells.
struct TerminalSize {
  int Width = 0;
  int Height = 0;
  bool operator==(const TerminalSize&) const = default;
};

/// The screen a program draws on and the keys it reads. The loop calls every
/// member from its own thread, except inputFd, which its reader polls.
class Terminal {
 public:
  virtual ~Terminal() = default;
  /// Raw mode and the full-screen set-up in one write. Called again after the
  /// process was stopped and continued: then it restores what was lost.
  virtual base::Status enter() = 0;
  /// Undoes enter in reverse; nothing when not entered. Never fails.
  virtual void leave() = 0;
  /// Writes all of `bytes` (a whole frame).
  virtual base::Status write(std::string_view bytes) = 0;
  /// The size now, or nullopt when the terminal cannot tell.
  virtual std::optional<TerminalSize> size() = 0;
  /// A descriptor that becomes readable with key bytes; read with read(2).
  /// End of file or an error means the terminal is gone.
  virtual int inputFd() const = 0;
};

/// The text of the error returned when no terminal can be opened.
inline constexpr std::string_view kNoTerminalText =
    "no terminal available for the dashboard (use --notui for plain log lines)";

/// The controlling terminal: keys from standard input when it is a terminal,
/// else /dev/tty; the screen on standard output when it is a terminal, else
/// /dev/tty, never a redirected standard output. Opening writes nothing. Error
/// (kNoTerminalText: cause) when there is no terminal.
base::Result<std::unique_ptr<Terminal>> openControllingTerminal();

/// Restores the entered controlling terminal from a signal handler: writes
/// pre-built bytes and the saved modes. Async-signal-safe, idempotent.
void emergencyRestore() noexcept;

}  // namespace nozzlefetch::tui::term
