#pragma once

// Job control: the terminal handed between the loop and the shell. Stopped
// (SIGTSTP) the screen is left first; continued or brought back with fg it
// is entered again and repainted; in the background nothing of the terminal
// is touched.

#include "base/result.h"
#include "tui/term/frame_pacer.h"
#include "tui/term/reader.h"
#include "tui/term/signals_internal.h"
#include "tui/term/terminal.h"

namespace nozzlefetch::tui::term {

class JobControl {
 public:
  // `signals`: null when the program does not handle signals (then it is
  // never stopped by itself). `background`: the loop starts there.
  JobControl(Terminal& terminal, Reader& reader, SignalScope* signals, FramePacer& frames,
             bool background)
      : terminal_(terminal), reader_(reader), signals_(signals), frames_(frames),
        background_(background) {}

  /// Waiting for the terminal's foreground: draw nothing, read nothing.
  bool background() const { return background_; }
  /// Whether suspend stops the process (the program handles signals).
  bool canSuspend() const { return signals_ != nullptr; }

  // Each of these hands back true when the terminal was entered again (its
  // size may have changed), or the error of entering it.

  /// Leaves the screen and stops the process; on continuing, as resume.
  base::Result<bool> suspend();
  /// After a stop (or a failed read): the screen again in the foreground,
  /// else waiting in the background until fg.
  base::Result<bool> resume();
  /// In the background: the screen again once the shell gave the terminal
  /// back (fg of a job that was not stopped sends no signal).
  base::Result<bool> poll();

 private:
  base::Result<bool> toForeground();

  Terminal& terminal_;
  Reader& reader_;
  SignalScope* signals_;
  FramePacer& frames_;
  bool background_;
};

}  // namespace nozzlefetch::tui::term
