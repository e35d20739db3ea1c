// Frame pacing (see frame_pacer.h).
#include "tui/term/frame_pacer.h"

#include <string>

namespace nozzlefetch::tui::term {
namespace {

// How often output the terminal did not take is tried again.
constexpr std::chrono::milliseconds kOutputRetry(20);

}  // namespace

void FramePacer::repaintAll() {
  renderer_.invalidate();
  dirty_ = true;
}

bool FramePacer::flush() { return !terminal_.pending() || terminal_.flush().ok(); }

// A frame is drawn once the terminal has taken the one before: while it
// takes nothing the model goes on changing, and its newest state is what
// the next frame shows. A frame held back by the cap is drawn when due.
bool FramePacer::drawIfDue(const Model& model, TerminalSize size) {
  if (!dirty_ || terminal_.pending() || (nextFrame_.isSet() && nextFrame_.after(now_()))) {
    return true;
  }
  return render(model, size);
}

void FramePacer::drawFinal(const Model& model, TerminalSize size) {
  if (dirty_ && !render(model, size)) return;
  cursorBelow();
}

void FramePacer::cursorBelow() {
  const std::string bytes = renderer_.below();
  if (!bytes.empty()) static_cast<void>(terminal_.write(bytes));
}

std::optional<std::chrono::nanoseconds> FramePacer::untilDue() const {
  if (terminal_.pending()) return kOutputRetry;
  if (dirty_) return nextFrame_.isSet() ? nextFrame_.since(now_()) : std::chrono::nanoseconds(0);
  return std::nullopt;
}

bool FramePacer::render(const Model& model, TerminalSize size) {
  const std::string bytes = renderer_.render(model.View(), size);
  dirty_ = false;
  nextFrame_ = now_().plus(interval_);
  if (bytes.empty()) return true;
  // A terminal that fails a write is gone.
  return terminal_.write(bytes).ok();
}

}  // namespace nozzlefetch::tui::term
