#pragma once

#include <chrono>

namespace nozzlefetch::base {

/// How long draining may wait now for the terminal to take more: until
/// `deadline`, and only while the terminal has taken something within
/// TerminalOutput::kStuckAfter of `now` (`lastTaken`: when it last took a
/// byte, or bytes began to wait). Zero or less: no wait.
std::chrono::nanoseconds drainWait(std::chrono::steady_clock::time_point now,
                                   std::chrono::steady_clock::time_point deadline,
                                   std::chrono::steady_clock::time_point lastTaken);

}  // namespace nozzlefetch::base
