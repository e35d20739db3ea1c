// The loop's inbox (see inbox_internal.h).
#include "tui/term/inbox_internal.h"

#include <algorithm>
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
    // Closing the inbox also ends this wait, so a sender cannot stay blocked after the loop has
    // gone.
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
    // Read under the mutex that send sets it under, so no waiting sender is missed and the notify
    // is skipped when there is none.
    waiting = stream.senderWaiting;
  }
  if (waiting) handled.notify_all();
}

void Program::Shared::postKeys(std::vector<std::string> read,
                               const std::function<bool(std::string_view)>& keep) {
  if (read.empty()) return;
  {
    std::lock_guard lock(mutex);
    if (!open) return;
    for (std::string& key : read) {
      keys.push_back(std::move(key));
      if (keys.size() <= kMaxQueuedKeys) continue;
      // The search includes the key just added: with 64 wanted keys queued, an unwanted 65th is
      // itself dropped. If `keep` wants all 65, the oldest goes.
      auto dropped = std::find_if(keys.begin(), keys.end(),
                                  [&keep](const std::string& queued) { return !keep || !keep(queued); });
      keys.erase(dropped == keys.end() ? keys.begin() : dropped);
    }
    if (keysPosted) return;
    keysPosted = true;
    inbox.push_back(KeysMsg{});
  }
  changed.notify_all();
}

std::deque<std::string> Program::Shared::takeKeys() {
  std::deque<std::string> taken;
  std::lock_guard lock(mutex);
  taken.swap(keys);
  // Cleared under the same lock as the swap, so the next key read posts a new KeysMsg.
  keysPosted = false;
  return taken;
}

std::deque<Msg> Program::Shared::wait(std::optional<std::chrono::nanoseconds> limit) {
  std::unique_lock lock(mutex);
  const auto ready = [this] { return !inbox.empty(); };
  if (limit) {
    // When the limit passes first, the deque returned is empty.
    changed.wait_for(lock, *limit, ready);
  } else {
    changed.wait(lock, ready);
  }
  std::deque<Msg> messages;
  messages.swap(inbox);
  return messages;
}

OpenInbox::OpenInbox(Program::Shared& shared) : shared_(shared) {
  std::lock_guard lock(shared_.mutex);
  shared_.open = true;
}

OpenInbox::~OpenInbox() {
  // Declared outside the locked block so that the dropped messages are destroyed after the mutex
  // is released.
  std::deque<Msg> dropped;
  {
    std::lock_guard lock(shared_.mutex);
    shared_.open = false;
    dropped.swap(shared_.inbox);
    shared_.keys.clear();
    shared_.keysPosted = false;
  }
  shared_.handled.notify_all();
  // Stop callbacks run inside this call, on this thread, so the mutex must not be held here.
  shared_.stop.request_stop();
}

}  // namespace nozzlefetch::tui::term
