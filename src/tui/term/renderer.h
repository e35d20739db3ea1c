#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/term/terminal.h"

namespace nozzlefetch::tui::term {

/// Turns successive frames of text into the bytes that update a screen
/// (autowrap off) from the last frame to the next. Rows are cut to the width,
/// never wrapped; rows below the height are not shown.
class Renderer {
 public:
  /// The bytes for `view` (rows separated by "\n") on a screen of `size`,
  /// wrapped in synchronized output; empty when nothing changed. Repaints
  /// every row on the first frame, after invalidate and after a size change,
  /// else only the rows that changed; erases below a shorter frame.
  std::string render(std::string_view view, TerminalSize size);
  /// The bytes that put the cursor at the start of the row below the last
  /// frame, where on a terminal without an alternate screen whatever comes
  /// after the program starts; empty before the first frame.
  std::string below() const;
  /// The next frame repaints everything (after a resume, or when the screen
  /// may have been changed by others).
  void invalidate() { full_ = true; }

 private:
  std::vector<std::string> rows_;  // as last shown, already cut
  TerminalSize size_;
  bool full_ = true;
};

}  // namespace nozzlefetch::tui::term
