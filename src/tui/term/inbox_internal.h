#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "tui/term/program.h"

namespace nozzlefetch::tui::term {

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
};

}  // namespace nozzlefetch::tui::term
