// The window size with its fallbacks (see window_size.h).
#include "tui/term/window_size.h"

#include <cstdlib>
#include <optional>

namespace nozzlefetch::tui::term {
namespace {

// Prefers the size the terminal reports; when it reports none, width and height fall back
// separately, so COLUMNS=120 with LINES unset gives 120 × 24.
constexpr TerminalSize kFallbackSize{80, 24};

std::optional<int> positiveEnvironmentNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The whole text must be a number from 1 to 10000: "80x" stops at the x and is rejected, as is
  // 0.
  if (*end != '\0' || value <= 0 || value > 10000) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

TerminalSize windowSize(Terminal& terminal) {
  if (std::optional<TerminalSize> size = terminal.size()) return *size;
  TerminalSize size = kFallbackSize;
  size.Width = positiveEnvironmentNumber("COLUMNS").value_or(size.Width);
  size.Height = positiveEnvironmentNumber("LINES").value_or(size.Height);
  return size;
}

}  // namespace nozzlefetch::tui::term
