#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "tui/config.h"
#include "tui/model.h"
#include "tui/run.h"
#include "tui/update.h"
#include "tui/term/program.h"
#include "tui/term/terminal.h"

namespace nozzlefetch::tui {

/// Events taken from the queue in one wake-up, oldest first.
struct eventBatchMsg {
  std::vector<downloader::Event> events;
};

/// The most events one wake-up of the event wait takes: enough to save most
/// crossings between threads on a pass of small files, few enough that keys
/// and frames are never held up behind them.
inline constexpr std::size_t kMaxEventsPerWake = 64;

/// The event wait's work: blocks until the queue holds an event, then takes
/// every one queued up to kMaxEventsPerWake (an eventBatchMsg); an
/// eventsClosedMsg when the queue is closed and empty; nothing when `stop`
/// ended the wait.
term::Msg takeEvents(downloader::EventQueue& events, std::stop_token stop);

/// The dashboard's model as the loop sees it: Update stays pure and one
/// message at a time; the commands it asks for are made here. Events come
/// from one stream command that waits for the next batch while the loop
/// applies the last; a batch is applied one by one, in order, as single
/// events would be. The result ends the loop once the events the pass sent
/// before it are all applied (the event queue has closed), so the final frame
/// shows the whole pass. After the quit no event and no result is applied.
class dashboard final : public term::Model {
 public:
  explicit dashboard(model state) : state_(std::move(state)) {}

  term::Cmd Init() override;
  term::Cmd Update(const term::Msg& msg) override;
  std::string View() const override { return state_.View(); }

  const model& state() const { return state_; }

 private:
  term::Cmd applyEvents(const eventBatchMsg& batch);
  term::Cmd follow(Step step);

  model state_;
  bool quitting_ = false;
  bool eventsClosed_ = false;
  bool quitWhenEventsClosed_ = false;  // the result came before the last events
};

/// The loop's options as Run sets them: the controlling terminal, the
/// frame rate and the keys kept behind a flood.
term::ProgramOptions dashboardOptions();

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
