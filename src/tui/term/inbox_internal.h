#pragma once

// The loop's inbox: the messages posted to it from any thread, the keys
// waiting beside it, and the hand-off of stream commands' messages.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tui/term/program.h"

namespace nozzlefetch::tui::term {

// Messages of the loop itself; models never see them.
struct QuitMsg {};       // Quit, SIGTERM, SIGHUP, the terminal went away
struct InterruptMsg {};  // SIGINT
struct ResizeMsg {};     // SIGWINCH
struct SuspendMsg {};    // SIGTSTP
struct ResumeMsg {};     // SIGCONT
struct WakeMsg {};       // the clock moved
struct KeysMsg {};       // keys wait in Shared::keys

// Keys typed faster than the loop takes them: more than a person types
// between two turns of the loop, so only floods lose keys.
inline constexpr std::size_t kMaxQueuedKeys = 64;

// One stream command's message on its way; guarded by the shared mutex.
struct StreamState {
  bool inFlight = false;       // posted, not yet handled by Update
  bool senderWaiting = false;  // its next message waits for that
};

// A stream's message in the inbox: the loop marks the stream free once
// Update has handled `msg`.
struct StreamMsg {
  std::shared_ptr<StreamState> stream;
  Msg msg;
};

// The loop's inbox and the commands' bookkeeping, shared with the worker
// threads, which may outlive the loop.
struct Program::Shared {
  std::mutex mutex;
  std::condition_variable changed;  // a message arrived, or a command ended after the loop
  std::condition_variable handled;  // a waiting stream is free, or the loop ended
  std::deque<Msg> inbox;
  // Keys read and not yet taken by the loop, the newest at most
  // kMaxQueuedKeys: a flood of input costs a constant.
  std::deque<std::string> keys;
  bool keysPosted = false;  // a message in the inbox stands for them
  bool open = false;
  int running = 0;  // command threads not yet finished
  std::stop_source stop;

  /// Puts `msg` behind what the inbox holds; dropped once the loop ended.
  void post(Msg msg);
  /// A stream's Send: waits until the stream's message before was handled.
  bool send(const std::shared_ptr<StreamState>& stream, Msg msg);
  /// Called by the loop once Update has handled the stream's message.
  void release(StreamState& stream);
  /// Queues read keys for the loop, dropping the oldest that `keep` does not
  /// want beyond the bound; one KeysMsg in the inbox stands for all of them.
  void postKeys(std::vector<std::string> read, const std::function<bool(std::string_view)>& keep);
  /// The keys waiting, taken for the loop.
  std::deque<std::string> takeKeys();
  /// Waits until the inbox holds a message or `limit` passed (null: no
  /// limit); takes what it holds.
  std::deque<Msg> wait(std::optional<std::chrono::nanoseconds> limit);
};

// Opens the inbox for the loop; closes it and stops the commands at its end.
class OpenInbox {
 public:
  explicit OpenInbox(Program::Shared& shared);
  ~OpenInbox();
  OpenInbox(const OpenInbox&) = delete;
  OpenInbox& operator=(const OpenInbox&) = delete;

 private:
  Program::Shared& shared_;
};

}  // namespace nozzlefetch::tui::term
