#pragma once

#include <memory>
#include <stop_token>

#include "base/result.h"
#include "tui/config.h"
#include "tui/model.h"
#include "tui/run.h"
#include "tui/term/program.h"
#include "tui/term/terminal.h"

namespace nozzlefetch::tui {

/// Run with the loop's terminal, clock and signal handling given (tests pass
/// a fake terminal); `clock` is the model's.
Result runWith(std::stop_token ctx, Config cfg, StartFunc start, term::ProgramOptions options,
               Clock clock = base::TimePoint::now);

/// The model the loop runs: `state` with the commands its updates ask for.
std::unique_ptr<term::Model> makeDashboard(model state);

/// What Run returns for the loop's outcome, checked in order: the loop's
/// error; a final model that is not the dashboard's; the received result;
/// else the empty summary with the cancellation.
Result outcomeOf(base::Result<std::unique_ptr<term::Model>> loop);

}  // namespace nozzlefetch::tui
