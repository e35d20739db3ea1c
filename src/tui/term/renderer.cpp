#include "tui/term/renderer.h"

#include <algorithm>

#include "tui/draw/width.h"

namespace nozzlefetch::tui::term {
namespace {

constexpr std::string_view kSyncOn = "\x1b[?2026h";
constexpr std::string_view kSyncOff = "\x1b[?2026l";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kEraseLine = "\x1b[K";
constexpr std::string_view kEraseBelow = "\x1b[J";

void moveTo(std::string& out, std::size_t row) {
  out += "\x1b[";
  out += std::to_string(row + 1);
  out += ";1H";
}

// The first `height` rows of `view`, each cut to `width`. A final "\n" ends
// the last row rather than starting an empty one.
std::vector<std::string> cutRows(std::string_view view, TerminalSize size) {
  std::vector<std::string> rows;
  const auto height = static_cast<std::size_t>(std::max(size.Height, 0));
  std::size_t start = 0;
  while (start < view.size() && rows.size() < height) {
    std::size_t end = view.find('\n', start);
    if (end == std::string_view::npos) end = view.size();
    std::string_view line = view.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rows.push_back(cutToWidth(line, size.Width));
    start = end + 1;
  }
  return rows;
}

// The row is erased before it is drawn, not after: a terminal may draw a
// cluster narrower than it is counted (a ZWJ emoji sequence), and a full row
// cannot be erased after without losing its last column.
void paintRow(std::string& out, std::size_t index, const std::string& row) {
  moveTo(out, index);
  out += kReset;
  out += kEraseLine;
  out += row;
}

}  // namespace

std::string Renderer::render(std::string_view view, TerminalSize size) {
  std::vector<std::string> rows = cutRows(view, size);
  const bool full = full_ || size != size_;
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (full || i >= rows_.size() || rows_[i] != rows[i]) paintRow(out, i, rows[i]);
  }
  const std::size_t shownBefore = full ? static_cast<std::size_t>(std::max(size.Height, 0))
                                       : rows_.size();
  if (rows.size() < shownBefore) {
    moveTo(out, rows.size());
    out += kReset;
    out += kEraseBelow;
  }
  rows_ = std::move(rows);
  size_ = size;
  full_ = false;
  if (out.empty()) return out;
  std::string frame;
  frame.reserve(kSyncOn.size() + out.size() + kSyncOff.size());
  frame.append(kSyncOn).append(out).append(kSyncOff);
  return frame;
}

std::string Renderer::below() const {
  if (rows_.empty()) return {};
  // To the last row, then down one: below a frame as tall as the screen the
  // line feed scrolls it up instead of writing over its last row.
  std::string out(kReset);
  moveTo(out, rows_.size() - 1);
  out += "\r\n";
  return out;
}

}  // namespace nozzlefetch::tui::term
