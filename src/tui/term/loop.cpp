// The message loop (see loop.h).
#include "tui/term/loop.h"

#include <deque>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "tui/term/window_size.h"

namespace nozzlefetch::tui::term {
namespace {

// How often a loop in the background looks whether it has the terminal now:
// a shell's fg gives it without a signal when the job was not stopped.
constexpr std::chrono::milliseconds kForegroundPoll(100);

// Raw mode turns the terminal's suspend character into this key.
constexpr std::string_view kSuspendKey = "ctrl+z";

}  // namespace

Loop::Loop(Model& model, Terminal& terminal, Reader& reader, const ProgramOptions& options,
           std::shared_ptr<Program::Shared> shared, WorkerPool& workers, SignalScope* signals,
           bool entered)
    : model_(model),
      terminal_(terminal),
      options_(options),
      shared_(std::move(shared)),
      commands_(shared_, workers, timers_),
      frames_(terminal, options.frameInterval, [this] { return now(); }),
      jobs_(terminal, reader, signals, frames_, !entered) {}

base::Status Loop::run(TerminalSize size) {
  size_ = size;
  const base::TimePoint made = now();
  commands_.execute(model_.Init(), made);
  while (!ended_) {
    fireTimers();
    if (ended_) break;
    settle(jobs_.poll());
    if (ended_) break;
    if (!jobs_.background() && !frames_.flush()) lose();
    // A terminal that fails a write is gone: end as on a hang-up.
    if (!jobs_.background() && !ended_ && !frames_.drawIfDue(model_, size_)) lose();
    if (ended_) break;
    std::deque<Msg> messages = shared_->wait(timeout());
    for (Msg& msg : messages) {
      handle(msg);
      if (ended_) break;
    }
  }
  if (!jobs_.background() && usable_) frames_.drawFinal(model_, size_);
  return std::move(status_);
}

base::TimePoint Loop::now() const {
  return options_.now ? options_.now() : base::TimePoint::now();
}

void Loop::end(base::Status status) {
  ended_ = true;
  status_ = std::move(status);
}

void Loop::lose() {
  usable_ = false;
  end({});
}

void Loop::handle(const Msg& msg) {
  const std::type_info& type = msg.type();
  if (type == typeid(QuitMsg)) {
    end({});
  } else if (type == typeid(InterruptMsg)) {
    end(base::Error::wrap("program was killed", base::Error("program was interrupted")));
  } else if (type == typeid(ResizeMsg)) {
    checkSize();
  } else if (type == typeid(SuspendMsg)) {
    settle(jobs_.suspend());
  } else if (type == typeid(ResumeMsg)) {
    settle(jobs_.resume());
  } else if (type == typeid(KeysMsg)) {
    takeKeys();
  } else if (type == typeid(StreamMsg)) {
    const auto& delivery = std::any_cast<const StreamMsg&>(msg);
    update(delivery.msg);
    shared_->release(*delivery.stream);
  } else if (type != typeid(WakeMsg)) {
    update(msg);
  }
}

// The suspend key stops the job as the terminal would have in cooked mode,
// and the keys typed after it are dropped, as the terminal drops them then.
void Loop::takeKeys() {
  for (std::string& key : shared_->takeKeys()) {
    if (key == kSuspendKey && jobs_.canSuspend()) {
      settle(jobs_.suspend());
      return;
    }
    update(KeyMsg{std::move(key)});
  }
}

void Loop::update(const Msg& msg) {
  const base::TimePoint made = now();
  Cmd cmd = model_.Update(msg);
  frames_.markDirty();
  commands_.execute(cmd, made);
}

void Loop::fireTimers() {
  if (timers_.empty()) return;
  const base::TimePoint fired = now();
  for (Timers::Timer& timer : timers_.takeDue(fired)) {
    Msg msg = timer.fn(fired);
    if (msg.has_value()) handle(msg);
    if (ended_) return;
  }
}

// How long the inbox may be waited on before a timer or a frame is due.
std::optional<std::chrono::nanoseconds> Loop::timeout() const {
  std::optional<std::chrono::nanoseconds> wait;
  if (!timers_.empty()) wait = timers_.untilNext(now());
  const std::optional<std::chrono::nanoseconds> left =
      jobs_.background() ? std::optional<std::chrono::nanoseconds>(kForegroundPoll)
                         : frames_.untilDue();
  if (left && (!wait || *left < *wait)) wait = left;
  if (wait && wait->count() < 0) wait = std::chrono::nanoseconds(0);
  return wait;
}

void Loop::checkSize() {
  const TerminalSize size = windowSize(terminal_);
  if (size == size_) return;
  size_ = size;
  update(WindowSizeMsg{size.Width, size.Height});
}

// After a job-control step: a terminal entered again may have a new size; one
// that could not be entered ends the loop with the error.
void Loop::settle(base::Result<bool> entered) {
  if (!entered.ok()) {
    usable_ = false;
    end(std::move(entered).takeError());
    return;
  }
  if (*entered) checkSize();
}

}  // namespace nozzlefetch::tui::term
