#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/draw/charset.h"
#include "tui/draw/color.h"

namespace nozzlefetch::tui::testing {

/// Sets the process-wide colour profile for one test and restores it after.
class ScopedColorProfile {
 public:
  explicit ScopedColorProfile(ColorProfile profile) : previous_(colorProfile()) {
    setColorProfile(profile);
  }
  ~ScopedColorProfile() { setColorProfile(previous_); }
  ScopedColorProfile(const ScopedColorProfile&) = delete;
  ScopedColorProfile& operator=(const ScopedColorProfile&) = delete;

 private:
  ColorProfile previous_;
};

/// Sets the process-wide charset for one test and restores it after.
class ScopedCharset {
 public:
  explicit ScopedCharset(Charset value) : previous_(charset()) { setCharset(value); }
  ~ScopedCharset() { setCharset(previous_); }
  ScopedCharset(const ScopedCharset&) = delete;
  ScopedCharset& operator=(const ScopedCharset&) = delete;

 private:
  Charset previous_;
};

/// The text without its CSI sequences: what a reader sees.
std::string stripCsi(std::string_view text);

/// The lines of `text` split at "\n".
std::vector<std::string> splitLines(std::string_view text);

/// Whether every line ends with all SGR attributes reset: no colour opened on
/// a line stays open across its end.
bool everyLineResets(std::string_view text);

}  // namespace nozzlefetch::tui::testing
