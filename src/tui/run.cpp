#include "tui/run.h"

#include <any>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tui/run_internal.h"
#include "tui/update.h"

namespace nozzlefetch::tui {
namespace {

constexpr std::size_t kEventQueueCapacity = 256;
constexpr std::chrono::nanoseconds kTickInterval = std::chrono::seconds(1);
// Twenty frames a second: bars still move smoothly, and a pass of thousands
// of small files sends a third of the bytes to the terminal that sixty would
// (it matters over SSH, and to the terminal that has to draw them).
constexpr std::chrono::nanoseconds kFrameInterval = std::chrono::milliseconds(50);
// How long the event wait rests after a batch that was not full.
constexpr std::chrono::nanoseconds kEventPace = std::chrono::milliseconds(20);

// The waits block on a worker thread and end with the loop through its stop
// token; a wait cut short that way delivers nothing.
//
// The event wait stays on its thread from one batch to the next: while the
// loop applies a batch it already waits for the next events, so an event
// crosses threads twice (engine to wait, wait to loop) and not three times.
// The stream sends one batch at a time, so a slow loop leaves events in the
// queue, where the engine's sends are dropped when it is full.
//
// After a small batch it rests up to kEventPace before it looks again: a
// frame shows at most twenty changes a second anyway, and a pass of small
// files then wakes the dashboard a few dozen times a second instead of once
// or twice per file. The rest ends as soon as a full batch is queued, so a
// burst (a folder of files skipped at once) is taken before it overflows the
// queue, and when the queue closes, so the end of a pass is not held back.
// After a full batch it looks again at once.
term::Cmd waitEvents(std::shared_ptr<downloader::EventQueue> events) {
  return term::Stream([events = std::move(events)](std::stop_token stop, const term::Send& send) {
    for (;;) {
      term::Msg taken = takeEvents(*events, stop);
      if (!taken.has_value()) return;
      const auto* batch = std::any_cast<eventBatchMsg>(&taken);
      const bool full = batch != nullptr && batch->events.size() >= kMaxEventsPerWake;
      const bool closed = std::any_cast<eventsClosedMsg>(&taken) != nullptr;
      if (!send(std::move(taken)) || closed) return;
      if (!full) events->waitForAtLeast(kMaxEventsPerWake, kEventPace, stop);
    }
  });
}

term::Cmd waitResult(std::shared_ptr<ResultQueue> results) {
  return [results = std::move(results)](std::stop_token stop) -> term::Msg {
    std::optional<Result> result = results->receive(stop);
    if (!result) return {};
    return resultMsg{std::move(*result)};
  };
}

term::Cmd tick() {
  return term::Tick(kTickInterval, [](base::TimePoint at) -> term::Msg { return tickMsg{at}; });
}

// Engine tasks outlive Run (it does not wait for them) and are joined only
// when the process exits: a task that has returned has then also released
// its thread's library state (OpenSSL frees per-thread memory when the
// thread ends), which a detached thread could still hold at exit.
class EngineTasks {
 public:
  static EngineTasks& instance() {
    static EngineTasks tasks;
    return tasks;
  }
  void adopt(std::thread task) {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ~EngineTasks() {
    for (std::thread& task : tasks_) task.join();
  }

 private:
  EngineTasks() = default;
  std::mutex mutex_;
  std::vector<std::thread> tasks_;
};

// The engine task: the pass, then its result, then the end of its events.
// It touches only what it shares with the loop through the queues.
void startEngine(StartFunc start, std::stop_token ctx,
                 std::shared_ptr<downloader::EventQueue> events,
                 std::shared_ptr<ResultQueue> results) {
  EngineTasks::instance().adopt(std::thread([start = std::move(start), ctx, events, results] {
    Result result = start(ctx, *events);
    results->trySend(std::move(result));
    events->close();
  }));
}

}  // namespace

std::unique_ptr<term::Model> makeDashboard(model state) {
  return std::make_unique<dashboard>(std::move(state));
}

term::Msg takeEvents(downloader::EventQueue& events, std::stop_token stop) {
  std::vector<downloader::Event> taken = events.receiveUpTo(kMaxEventsPerWake, stop);
  if (!taken.empty()) return eventBatchMsg{std::move(taken)};
  if (stop.stop_requested()) return {};
  return eventsClosedMsg{};
}

term::Cmd dashboard::Init() {
  return term::Batch({waitEvents(state_.events), waitResult(state_.results), tick()});
}

term::Cmd dashboard::Update(const term::Msg& msg) {
  // Once the loop is quitting neither events nor the result are applied: a
  // result that the cancellation itself brought in while the quit was on its
  // way must not turn the user's quit into the pass's outcome, and what the
  // pass did after the quit is not part of what the user saw end.
  const auto* batch = std::any_cast<eventBatchMsg>(&msg);
  if (quitting_ && (batch != nullptr || std::any_cast<resultMsg>(&msg) != nullptr)) return {};
  if (batch != nullptr) return applyEvents(*batch);
  const bool closed = std::any_cast<eventsClosedMsg>(&msg) != nullptr;
  Step step = tui::Update(std::move(state_), msg);
  if (closed) {
    eventsClosed_ = true;
    if (quitWhenEventsClosed_) step.cmd = Command::Quit;
  }
  // The pass has returned, and the engine closes the event queue right after
  // its result: the events still on their way are applied first, in order.
  if (step.cmd == Command::Quit && !eventsClosed_ &&
      std::any_cast<resultMsg>(&msg) != nullptr) {
    quitWhenEventsClosed_ = true;
    step.cmd = Command::None;
  }
  return follow(std::move(step));
}

// Each event exactly as a message of its own. The wait for the next events
// that each asks for is already running: the stream.
term::Cmd dashboard::applyEvents(const eventBatchMsg& batch) {
  for (const downloader::Event& event : batch.events) {
    Step step = UpdateEvent(std::move(state_), event);
    if (step.cmd != Command::WaitEvent) return follow(std::move(step));
    state_ = std::move(step.next);
  }
  return {};
}

term::Cmd dashboard::follow(Step step) {
  state_ = std::move(step.next);
  switch (step.cmd) {
    case Command::WaitEvent:
      // Only events ask for it, and the stream already waits.
      break;
    case Command::Tick:
      return tick();
    case Command::Quit:
      quitting_ = true;
      return term::Quit();
    case Command::None:
      break;
  }
  return {};
}

Result outcomeOf(base::Result<std::unique_ptr<term::Model>> loop) {
  if (!loop.ok()) return Result{{}, std::move(loop).takeError()};
  const auto* final = dynamic_cast<const dashboard*>(loop->get());
  if (final == nullptr) {
    return Result{{}, base::Error("dashboard ended with a final model of an unexpected type")};
  }
  const model& state = final->state();
  if (state.resultReceived) return state.result;
  return Result{state.summary, base::cancelledError()};
}

Result runWith(std::stop_token ctx, Config cfg, StartFunc start, term::ProgramOptions options,
               Clock clock) {
  std::stop_source pass;
  const std::stop_callback follow(ctx, [pass]() mutable { pass.request_stop(); });
  auto events = std::make_shared<downloader::EventQueue>(kEventQueueCapacity);
  auto results = std::make_shared<ResultQueue>(1);
  startEngine(std::move(start), pass.get_token(), events, results);

  model state = newModel(std::move(cfg), events, results,
                         [pass]() mutable { pass.request_stop(); }, std::move(clock));
  term::Program program(makeDashboard(std::move(state)), std::move(options));
  base::Result<std::unique_ptr<term::Model>> loop = program.Run();
  pass.request_stop();
  return outcomeOf(std::move(loop));
}

term::ProgramOptions dashboardOptions() {
  term::ProgramOptions options;
  options.frameInterval = kFrameInterval;
  // Behind a flood of other input the quit keys still act.
  options.keepKey = isQuitKey;
  // The run driver releases the hold once its last lines were handed off.
  options.holdTerminationOnLeave = true;
  return options;
}

Result Run(std::stop_token ctx, Config cfg, StartFunc start) {
  return runWith(std::move(ctx), std::move(cfg), std::move(start), dashboardOptions());
}

}  // namespace nozzlefetch::tui
