#pragma once

// Frame pacing: when the model is drawn. At most one frame per interval, a
// frame only once the terminal took the one before, and always the newest
// state of the model.

#include <chrono>
#include <optional>
#include <utility>

#include "base/time_point.h"
#include "tui/term/program.h"
#include "tui/term/renderer.h"
#include "tui/term/terminal.h"

namespace nozzlefetch::tui::term {

class FramePacer {
 public:
  /// Paces on `now`, the program's clock (never null).
  FramePacer(Terminal& terminal, std::chrono::nanoseconds interval, NowFunction now)
      : terminal_(terminal), interval_(interval), now_(std::move(now)) {}

  /// The model changed: a frame is due.
  void markDirty() { dirty_ = true; }
  /// The next frame repaints the whole screen (after a resume).
  void repaintAll();
  /// Writes what the terminal takes now of the frame under way; false when
  /// the terminal is gone.
  bool flush();
  /// Draws the model when a frame is due; false when the terminal is gone.
  bool drawIfDue(const Model& model, TerminalSize size);
  /// The screen shows how the run ended, even when the last change came
  /// within the frame cap or the terminal is slow (the frame waits behind
  /// the one going out); then the cursor goes below it.
  void drawFinal(const Model& model, TerminalSize size);
  /// Puts the cursor at the start of the row below the frame, before the
  /// screen is left.
  void cursorBelow();
  /// How long the loop may wait before output is retried or a frame is due;
  /// nullopt when nothing is to be drawn.
  std::optional<std::chrono::nanoseconds> untilDue() const;

 private:
  bool render(const Model& model, TerminalSize size);

  Terminal& terminal_;
  const std::chrono::nanoseconds interval_;
  const NowFunction now_;
  Renderer renderer_;
  bool dirty_ = false;
  base::TimePoint nextFrame_;  // unset until the first frame
};

}  // namespace nozzlefetch::tui::term
