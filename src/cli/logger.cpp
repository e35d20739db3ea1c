#include "cli/logger.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <utility>

#include "cli/write_all.h"

namespace nozzlefetch::cli {

std::string logLine(std::chrono::system_clock::time_point when, std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = prefix;
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

TimestampLogger::TimestampLogger(int fd, Clock clock) : fd_(fd), clock_(std::move(clock)) {}

void TimestampLogger::print(std::string_view message) {
  const std::string line = logLine(clock_(), message);
  std::lock_guard lock(mutex_);
  writeAll(fd_, line);
}

base::Logger& processLogger() {
  static TimestampLogger logger(STDERR_FILENO);
  return logger;
}

}  // namespace nozzlefetch::cli
