/*
 * Wraps each piece of work a model asks for in a shared Cmd::Node tagged with its kind. Nothing
 * runs here: CommandRunner reads the node later. An empty function, or a batch with nothing in it,
 * becomes the empty Cmd, which the runner skips.
 */
#include "tui/term/command_internal.h"

namespace nozzlefetch::tui::term {

Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  kept.reserve(cmds.size());
  for (Cmd& cmd : cmds) {
    if (cmd) kept.push_back(std::move(cmd));
  }
  if (kept.empty()) return Cmd();
  // A lone survivor is returned as itself, so a kBatch node holds at least two parts.
  if (kept.size() == 1) return kept.front();
  auto node = std::make_shared<Cmd::Node>();
  node->kind = Cmd::Node::Kind::kBatch;
  node->batch = std::move(kept);
  return Cmd(std::move(node));
}

Cmd Quit() {
  auto node = std::make_shared<Cmd::Node>();
  node->kind = Cmd::Node::Kind::kQuit;
  return Cmd(std::move(node));
}

Cmd Tick(std::chrono::nanoseconds after, std::function<Msg(base::TimePoint fired)> fn) {
  if (!fn) return Cmd();
  auto node = std::make_shared<Cmd::Node>();
  node->kind = Cmd::Node::Kind::kTimer;
  // Counted from the `made` time given to the runner, not from this call.
  node->after = after;
  node->timer = std::move(fn);
  return Cmd(std::move(node));
}

Cmd Run(std::function<Msg(std::stop_token)> fn) {
  if (!fn) return Cmd();
  auto node = std::make_shared<Cmd::Node>();
  node->kind = Cmd::Node::Kind::kFunction;
  node->function = std::move(fn);
  return Cmd(std::move(node));
}

Cmd Stream(std::function<void(std::stop_token, const Send&)> fn) {
  if (!fn) return Cmd();
  auto node = std::make_shared<Cmd::Node>();
  node->kind = Cmd::Node::Kind::kStream;
  node->stream = std::move(fn);
  return Cmd(std::move(node));
}

}  // namespace nozzlefetch::tui::term
