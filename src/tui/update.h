#pragma once

#include <string_view>

#include "base/time_point.h"
#include "downloader/event.h"
#include "tui/config.h"
#include "tui/model.h"
#include "tui/term/program.h"

namespace nozzlefetch::tui {

/// One engine event taken from the event queue.
struct eventMsg : downloader::Event {};
/// The engine's result: its Summary and Err.
struct resultMsg : Result {};
/// The one-second timer fired at `at`.
struct tickMsg {
  base::TimePoint at;
};
/// The event queue is closed and empty: no event will follow.
struct eventsClosedMsg {};

/// What Update asks of the loop next; the loop turns it into its command
/// (an event wait on `events`, the one-second timer, or quit).
enum class Command { None, WaitEvent, Tick, Quit };

/// The model after one message, and the command that follows it.
struct Step {
  model next;
  Command cmd = Command::None;
};

/// True for the keys that quit: "q", "Q", "ctrl+c" (any case).
bool isQuitKey(std::string_view key);

/// Folds one message into the model. Pure but for `cancel`, which a quit key
/// ("q", "Q", "ctrl+c") calls. Runs on the loop's thread only.
Step Update(model m, const term::Msg& msg);
/// What Update does with an eventMsg of `event`; for events taken together,
/// which need not be wrapped in a message each.
Step UpdateEvent(model m, const downloader::Event& event);

}  // namespace nozzlefetch::tui
