#pragma once

#include <string_view>

namespace nozzlefetch::base {

/// Where log lines go. Implementations add their own prefix and line end.
class Logger {
 public:
  virtual ~Logger() = default;
  /// Writes one message; called from one thread at a time.
  virtual void print(std::string_view message) = 0;
};

/// Discards everything (the engine's logger when none is given).
class DiscardLogger final : public Logger {
 public:
  void print(std::string_view) override {}
};

/// Formats with printf rules and prints through `logger` (nullptr: nothing).
void logf(Logger* logger, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace nozzlefetch::base
