/*
 * Plays a small terminal for the renderer tests. feed() splits bytes into control sequences for
 * control() and characters for put(), which share the cursor and a grid of cells. Anything
 * unexpected is noted in faults_ instead of thrown, and nothing wraps or scrolls. row() and text()
 * join the cells back into plain text.
 */
#include "screen_model.h"

#include <cstdlib>

#include "tui/draw/width.h"

namespace nozzlefetch::tui::term::testing {
namespace {

// Expects the first byte of valid UTF-8: 0xe7, which starts 界, gives 3.
std::size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  return 2;
}

}  // namespace

ScreenModel::ScreenModel(int width, int height, std::string fill)
    : width_(width),
      height_(height),
      cells_(static_cast<std::size_t>(height),
             std::vector<std::string>(static_cast<std::size_t>(width), fill)) {}

void ScreenModel::feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] == '\x1b') {
      if (i + 1 >= bytes.size() || bytes[i + 1] != '[') {
        faults_.push_back("escape that is no CSI");
        return;
      }
      // The first byte from 0x40 to 0x7e ends the sequence: "2;1H" gives parameters "2;1" and
      // final H.
      std::size_t end = i + 2;
      while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7e)) ++end;
      // Nothing is carried over to the next call, so a sequence must be complete within one.
      if (end >= bytes.size()) {
        faults_.push_back("unfinished CSI");
        return;
      }
      control(bytes.substr(i + 2, end - i - 2), bytes[end]);
      i = end + 1;
      continue;
    }
    // Line breaks are faults too: rows have to be reached by cursor moves.
    if (static_cast<unsigned char>(bytes[i]) < 0x20) {
      faults_.push_back("control byte " + std::to_string(static_cast<int>(bytes[i])));
      ++i;
      continue;
    }
    const std::size_t length = utf8Length(static_cast<unsigned char>(bytes[i]));
    const std::string_view character = bytes.substr(i, length);
    // With joining on, what follows a zero width joiner adds no columns, as in a terminal that
    // draws the sequence as one.
    put(character, joinZwj_ && afterZwj_ ? 0 : displayWidth(character));
    afterZwj_ = character == "\u200d";
    i += length;
  }
}

void ScreenModel::control(std::string_view params, char final) {
  const std::string p(params);
  if (final == 'H') {
    const std::size_t semicolon = p.find(';');
    // Terminal positions count from 1, cells from 0: "2;1" becomes row 1, column 0.
    row_ = std::atoi(p.substr(0, semicolon).c_str()) - 1;
    col_ = semicolon == std::string::npos ? 0 : std::atoi(p.substr(semicolon + 1).c_str()) - 1;
    if (row_ < 0 || row_ >= height_ || col_ < 0 || col_ >= width_) faults_.push_back("move off screen");
  } else if (final == 'K') {
    // After a full row col_ equals width_, and nothing is erased.
    for (int c = col_; c < width_ && row_ < height_; ++c) cells_[row_][c] = " ";
  } else if (final == 'J') {
    for (int c = col_; c < width_ && row_ < height_; ++c) cells_[row_][c] = " ";
    for (int r = row_ + 1; r < height_; ++r) cells_[r].assign(static_cast<std::size_t>(width_), " ");
  } else if (final == 'm') {
    // Colours do not change the layout.
  } else if (p == "?2026" && (final == 'h' || final == 'l')) {
    syncDepth_ += final == 'h' ? 1 : -1;
  } else {
    faults_.push_back("unexpected CSI " + p + final);
  }
}

void ScreenModel::put(std::string_view cluster, int width) {
  if (width == 0) {
    // After a wide character this is its empty right half, so the joined text still comes out in
    // order.
    if (col_ > 0) cells_[row_][col_ - 1] += std::string(cluster);
    return;
  }
  if (col_ + width > width_) {
    faults_.push_back("drawn past the last column: " + std::string(cluster));
    return;
  }
  cells_[row_][col_] = std::string(cluster);
  // The empty right half keeps old text or a blank from showing behind the character.
  if (width == 2) cells_[row_][col_ + 1] = "";
  col_ += width;
}

std::string ScreenModel::row(int row) const {
  std::string text;
  for (const std::string& cell : cells_[static_cast<std::size_t>(row)]) text += cell;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string ScreenModel::text() const {
  std::string all;
  // Blank rows between others are kept; those at the end are trimmed below.
  for (int r = 0; r < height_; ++r) all += row(r) + "\n";
  while (!all.empty() && all.back() == '\n') all.pop_back();
  return all;
}

}  // namespace nozzlefetch::tui::term::testing
