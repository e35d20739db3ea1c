#pragma once

#include <functional>
#include <stop_token>

#include "downloader/event.h"
#include "tui/config.h"

namespace nozzlefetch::tui {

/// One mirror pass: runs on the engine task with the pass's context and the
/// event queue to send into (never waiting), and returns its totals and error.
using StartFunc = std::function<Result(std::stop_token ctx, downloader::EventQueue& events)>;

/// Runs `start` on an engine task while the dashboard shows its events on the
/// terminal's alternate screen, until the result arrives or the user quits.
/// Cancels the pass's context (derived from `ctx`) on the way out and does not
/// wait for the engine task. Returns the pass's Summary and Err; an empty
/// Summary with the loop's error, or with the cancellation when the loop
/// ended before the result. Call from the main thread, one at a time.
Result Run(std::stop_token ctx, Config cfg, StartFunc start);

}  // namespace nozzlefetch::tui
