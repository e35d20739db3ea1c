// Carrying out commands (see command_runner.h).
#include "tui/term/command_runner.h"

#include "tui/term/command_internal.h"

namespace nozzlefetch::tui::term {

void CommandRunner::execute(const Cmd& cmd, const base::TimePoint& made) {
  const Cmd::Node* node = cmd.node();
  if (node == nullptr) return;
  switch (node->kind) {
    case Cmd::Node::Kind::kQuit:
      // Behind what is already in the inbox, which Update still sees.
      shared_->post(QuitMsg{});
      break;
    case Cmd::Node::Kind::kTimer:
      timers_.add(made.plus(node->after), node->timer);
      break;
    case Cmd::Node::Kind::kBatch:
      for (const Cmd& part : node->batch) execute(part, made);
      break;
    case Cmd::Node::Kind::kFunction:
      start(node->function);
      break;
    case Cmd::Node::Kind::kStream:
      start([shared = shared_, fn = node->stream](std::stop_token stop) -> Msg {
        const auto stream = std::make_shared<StreamState>();
        fn(stop, [shared, stream](Msg msg) { return shared->send(stream, std::move(msg)); });
        return {};
      });
      break;
  }
}

void CommandRunner::start(const std::function<Msg(std::stop_token)>& fn) {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->running;
  }
  const bool started = workers_.submit([shared = shared_, fn] {
    Msg msg = fn(shared->stop.get_token());
    if (msg.has_value()) shared->post(std::move(msg));
    bool ended = false;
    {
      std::lock_guard lock(shared->mutex);
      --shared->running;
      ended = !shared->open;
    }
    // Only the end of the loop waits for commands; while it runs this
    // would wake it for nothing.
    if (ended) shared->changed.notify_all();
  });
  if (!started) {
    std::lock_guard lock(shared_->mutex);
    --shared_->running;
  }
}

}  // namespace nozzlefetch::tui::term
