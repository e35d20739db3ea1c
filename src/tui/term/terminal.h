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
///
/// Output never blocks: bytes the terminal does not take at once stay queued
/// and go out on a later write or flush, so a terminal that stops reading
/// (a frozen link, Scroll Lock) holds up nothing but its own screen. Nothing
/// queued is dropped: what a terminal has not taken when the program ends
/// goes out after it.
class Terminal {
 public:
  virtual ~Terminal() = default;
  /// Raw mode and the full-screen set-up (queued like a frame). Called again
  /// after the process was stopped and continued: then it restores what was
  /// lost. Only while the process is in the terminal's foreground.
  virtual base::Status enter() = 0;
  /// Undoes enter in reverse, queued behind what is still queued, and gives
  /// a slow terminal a moment to take it. Nothing when not entered; modes
  /// untouched while the process is in the background. Never fails.
  virtual void leave() = 0;
  /// Hands what is still queued to a process that writes it while this one
  /// is stopped. Before stopping, after leave.
  virtual void handOff() {}
  /// Queues `bytes` (a whole frame) and writes what the terminal takes now.
  /// An error when the terminal is gone.
  virtual base::Status write(std::string_view bytes) = 0;
  /// Writes what the terminal takes now of what is queued.
  virtual base::Status flush() = 0;
  /// True while written bytes wait for the terminal to take them.
  virtual bool pending() const = 0;
  /// True when the process is in the terminal's foreground (or the terminal
  /// has no job control). In the background it must not change modes,
  /// write or read.
  virtual bool foreground() const = 0;
  /// The size now, or nullopt when the terminal cannot tell.
  virtual std::optional<TerminalSize> size() = 0;
  /// A descriptor that becomes readable with key bytes; read with read(2).
  /// End of file or an error means the terminal is gone.
  virtual int inputFd() const = 0;
};

/// The text of the error returned when no terminal can be opened.
inline constexpr std::string_view kNoTerminalText =
    "no terminal available for the dashboard (use --notui for plain log lines)";

/// The texts of the errors returned for a terminal that cannot address the
/// cursor (TERM empty or unset, TERM=dumb).
inline constexpr std::string_view kUnsetTermText =
    "a terminal of unknown type (TERM not set) cannot show the dashboard (use --notui for plain "
    "log lines)";
inline constexpr std::string_view kDumbTermText =
    "a dumb terminal (TERM=dumb) cannot show the dashboard (use --notui for plain log lines)";

/// The controlling terminal: keys from standard input when it is a terminal,
/// else /dev/tty; the screen on standard output when it is a terminal, else
/// /dev/tty, never a redirected standard output. Opening writes nothing; it
/// sets the drawing layer's colour profile for the screen and its charset
/// for the locale (ASCII outside UTF-8). Error
/// (kNoTerminalText: cause) when there is no terminal; kUnsetTermText or
/// kDumbTermText when TERM says it cannot address the cursor.
base::Result<std::unique_ptr<Terminal>> openControllingTerminal();

/// Restores the entered controlling terminal from a signal handler: writes
/// pre-built bytes and the saved modes. Async-signal-safe, idempotent.
void emergencyRestore() noexcept;

}  // namespace nozzlefetch::tui::term
