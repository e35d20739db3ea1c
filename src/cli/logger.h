#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/logger.h"

namespace nozzlefetch::cli {

/// "YYYY/MM/DD HH:MM:SS " in local time, the message, and a line feed unless
/// the message already ends with one.
std::string logLine(std::chrono::system_clock::time_point when, std::string_view message);

/// Writes each message as one log line to a descriptor in a single write(2)
/// (retried on short writes and EINTR). Safe to call from any thread.
class TimestampLogger final : public base::Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit TimestampLogger(int fd, Clock clock = [] { return std::chrono::system_clock::now(); });
  void print(std::string_view message) override;

 private:
  int fd_;
  Clock clock_;
  std::mutex mutex_;
};

/// The process-wide logger, writing to standard error.
base::Logger& processLogger();

}  // namespace nozzlefetch::cli
