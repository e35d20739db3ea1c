#include "base/logger.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace nozzlefetch::base {

void logf(Logger* logger, const char* fmt, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text;
  if (size > 0) {
    text.resize(static_cast<std::size_t>(size));
    std::vsnprintf(text.data(), text.size() + 1, fmt, args);
  }
  va_end(args);
  logger->print(text);
}

}  // namespace nozzlefetch::base
