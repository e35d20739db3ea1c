/*
 * Test helpers that swap TZ and put it back, cut a screen into lines, and build a model on a clock
 * that tests move by hand.
 */
#include "test_support.h"

#include <time.h>

#include <cstdlib>

namespace nozzlefetch::tui::testing {

TimeZoneGuard::TimeZoneGuard(const char* zone) {
  if (const char* current = std::getenv("TZ")) {
    hadZone_ = true;
    saved_ = current;
  }
  ::setenv("TZ", zone, 1);
  ::tzset();
}

TimeZoneGuard::~TimeZoneGuard() {
  if (hadZone_) {
    ::setenv("TZ", saved_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Cuts at each newline and keeps empty pieces: "a\n" gives "a" and "", and empty text gives one
// empty line.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

model testModel(FakeClock& clock, Config cfg) {
  return newModel(std::move(cfg), nullptr, nullptr, [] {}, clock.fn());
}

}  // namespace nozzlefetch::tui::testing
