#pragma once

// The message loop: takes the inbox's messages one after the other, hands
// them to the model's Update, carries out the commands it returns, fires
// timers and has frames drawn; the loop's own messages (quit, signals, keys,
// job control) it handles itself.

#include <chrono>
#include <memory>
#include <optional>

#include "base/result.h"
#include "base/time_point.h"
#include "tui/term/command_runner.h"
#include "tui/term/frame_pacer.h"
#include "tui/term/inbox_internal.h"
#include "tui/term/job_control.h"
#include "tui/term/program.h"
#include "tui/term/reader.h"
#include "tui/term/signals_internal.h"
#include "tui/term/terminal.h"
#include "tui/term/timers.h"
#include "tui/term/worker_pool.h"

namespace nozzlefetch::tui::term {

class Loop {
 public:
  // `entered`: the terminal is set up; else the process is in the background.
  Loop(Model& model, Terminal& terminal, Reader& reader, const ProgramOptions& options,
       std::shared_ptr<Program::Shared> shared, WorkerPool& workers, SignalScope* signals,
       bool entered);

  // Runs until the loop ends; `size` was announced to the model already.
  base::Status run(TerminalSize size);

 private:
  base::TimePoint now() const;
  void end(base::Status status);
  void lose();
  void handle(const Msg& msg);
  void takeKeys();
  void update(const Msg& msg);
  void fireTimers();
  std::optional<std::chrono::nanoseconds> timeout() const;
  void checkSize();
  void settle(base::Result<bool> entered);

  Model& model_;
  Terminal& terminal_;
  const ProgramOptions& options_;
  std::shared_ptr<Program::Shared> shared_;
  Timers timers_;
  CommandRunner commands_;
  FramePacer frames_;
  JobControl jobs_;
  TerminalSize size_;
  bool usable_ = true;  // false once the terminal failed
  bool ended_ = false;
  base::Status status_;
};

}  // namespace nozzlefetch::tui::term
