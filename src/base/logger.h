#pragma once

#include <string_view>

namespace nozzlefetch::base {

/// What a log line means for the run. The call site says it; the logger
/// decides whether and how it shows.
enum class LogLevel {
  kError,    ///< the run ends as failed (connection, login, the pass)
  kWarning,  ///< one file or folder failed, or was skipped as a link or loop
  kInfo,     ///< everything else
};

/// Where log lines go. Implementations add their own prefix and line end.
class Logger {
 public:
  virtual ~Logger() = default;
  /// Writes one message; called from one thread at a time.
  virtual void print(LogLevel level, std::string_view message) = 0;
};

/// Discards everything (the engine's logger when none is given).
class DiscardLogger final : public Logger {
 public:
  void print(LogLevel, std::string_view) override {}
};

/// Formats with printf rules and prints through `logger` (nullptr: nothing).
void logf(Logger* logger, LogLevel level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace nozzlefetch::base
