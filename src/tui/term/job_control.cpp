// Job control (see job_control.h).
#include "tui/term/job_control.h"

namespace nozzlefetch::tui::term {

base::Result<bool> JobControl::suspend() {
  if (signals_ == nullptr) return false;
  reader_.pauseInput(true);
  if (!background_) {
    frames_.cursorBelow();
    terminal_.leave();
    // Stopped, the process could not write what a slow terminal has not
    // taken: the shell would be left on the dashboard's screen.
    terminal_.handOff();
  }
  signals_->suspendProcess();
  return resume();
}

base::Result<bool> JobControl::resume() {
  if (!terminal_.foreground()) {
    background_ = true;
    reader_.pauseInput(true);
    return false;
  }
  return toForeground();
}

base::Result<bool> JobControl::poll() {
  if (!background_ || !terminal_.foreground()) return false;
  return toForeground();
}

// Raw mode and the screen again, then everything repainted.
base::Result<bool> JobControl::toForeground() {
  background_ = false;
  base::Status entered = terminal_.enter();
  if (!entered.ok()) return std::move(entered).takeError();
  reader_.pauseInput(false);
  frames_.repaintAll();
  return true;
}

}  // namespace nozzlefetch::tui::term
