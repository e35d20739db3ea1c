/*
 * Turns a printf-style call into one finished string for Logger::print, and skips the formatting
 * when there is no logger.
 */
#include "base/logger.h"

#include <cstdarg>

#include "base/strings.h"

namespace nozzlefetch::base {

void logf(Logger* logger, LogLevel level, const char* fmt, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, fmt);
  const std::string text = vformat(fmt, args);
  va_end(args);
  logger->print(level, text);
}

}  // namespace nozzlefetch::base
