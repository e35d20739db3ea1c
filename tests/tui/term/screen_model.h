#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nozzlefetch::tui::term::testing {

/// A tiny terminal with autowrap off that understands what the renderer
/// sends: cursor moves (CSI row;col H), erase to end of line (CSI K), erase
/// below (CSI J), SGR (ignored), synchronized output (CSI ?2026 h/l). Anything
/// else, and any character drawn past the last column, is recorded as a fault.
class ScreenModel {
 public:
  /// A screen of `width` × `height` cells, each holding `fill` (what was there).
  ScreenModel(int width, int height, std::string fill = " ");

  /// Draws a ZWJ emoji sequence in the cells of its first emoji, as
  /// emoji-aware terminals do: narrower than the summed width counts it.
  void joinZwjSequences() { joinZwj_ = true; }

  void feed(std::string_view bytes);
  /// Row `row` as text, trailing blanks removed.
  std::string row(int row) const;
  /// All rows joined with "\n", trailing blank rows removed.
  std::string text() const;

  const std::vector<std::string>& faults() const { return faults_; }
  /// Synchronized output switched on minus switched off.
  int syncDepth() const { return syncDepth_; }

 private:
  void control(std::string_view params, char final);
  void put(std::string_view cluster, int width);

  int width_;
  int height_;
  std::vector<std::vector<std::string>> cells_;  // "" is the tail of a wide character
  int row_ = 0;
  int col_ = 0;
  int syncDepth_ = 0;
  bool joinZwj_ = false;
  bool afterZwj_ = false;
  std::vector<std::string> faults_;
};

}  // namespace nozzlefetch::tui::term::testing
