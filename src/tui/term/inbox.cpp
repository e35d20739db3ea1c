#include "tui/term/inbox_internal.h"

#include <utility>

namespace nozzlefetch::tui::term {

void Program::Shared::post(Msg msg) {
  {
    std::lock_guard lock(mutex);
    if (!open) return;
    inbox.push_back(std::move(msg));
  }
  changed.notify_all();
}

bool Program::Shared::send(const std::shared_ptr<StreamState>& stream, Msg msg) {
  {
    std::unique_lock lock(mutex);
    stream->senderWaiting = true;
    handled.wait(lock, [this, &stream] { return !open || !stream->inFlight; });
    stream->senderWaiting = false;
    if (!open) return false;
    stream->inFlight = true;
    inbox.push_back(StreamMsg{stream, std::move(msg)});
  }
  changed.notify_all();
  return true;
}

void Program::Shared::release(StreamState& stream) {
  bool waiting = false;
  {
    std::lock_guard lock(mutex);
    stream.inFlight = false;
    waiting = stream.senderWaiting;
  }
  if (waiting) handled.notify_all();
}

}  // namespace nozzlefetch::tui::term
