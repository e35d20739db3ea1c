#pragma once

// Carrying out the commands Init and Update return: functions and streams on
// worker threads with the program's stop token, timers into the loop's list,
// quit behind what the inbox holds.

#include <functional>
#include <memory>
#include <stop_token>

#include "base/time_point.h"
#include "tui/term/inbox_internal.h"
#include "tui/term/program.h"
#include "tui/term/timers.h"
#include "tui/term/worker_pool.h"

namespace nozzlefetch::tui::term {

class CommandRunner {
 public:
  CommandRunner(std::shared_ptr<Program::Shared> shared, WorkerPool& workers, Timers& timers)
      : shared_(std::move(shared)), workers_(workers), timers_(timers) {}

  /// Starts `cmd`; `made` is when the call that returned it began (timers
  /// count from there).
  void execute(const Cmd& cmd, const base::TimePoint& made);

 private:
  void start(const std::function<Msg(std::stop_token)>& fn);

  std::shared_ptr<Program::Shared> shared_;
  WorkerPool& workers_;
  Timers& timers_;
};

}  // namespace nozzlefetch::tui::term
