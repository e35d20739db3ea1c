#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>

#include "tui/term/program.h"

namespace nozzlefetch::tui::term {

/// What a non-empty command is; read by the loop only.
struct Cmd::Node {
  enum class Kind { kFunction, kStream, kBatch, kQuit, kTimer };
  Kind kind = Kind::kQuit;
  std::function<Msg(std::stop_token)> function;               // kFunction
  std::function<void(std::stop_token, const Send&)> stream;  // kStream
  std::vector<Cmd> batch;                        // kBatch: none empty
  std::chrono::nanoseconds after{};              // kTimer
  std::function<Msg(base::TimePoint)> timer;     // kTimer
};

}  // namespace nozzlefetch::tui::term
