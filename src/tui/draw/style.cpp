#include "tui/draw/style.h"

#include <algorithm>

#include "tui/draw/width.h"

namespace nozzlefetch::tui {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

struct BorderGlyphs {
  std::string_view horizontal, vertical, topLeft, topRight, bottomLeft, bottomRight;
};

constexpr BorderGlyphs kSquare{"─", "│", "┌", "┐", "└", "┘"};
constexpr BorderGlyphs kRounded{"─", "│", "╭", "╮", "╰", "╯"};

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, newline - start));
    start = newline + 1;
  }
}

std::string repeat(std::string_view piece, int count) {
  std::string out;
  if (count <= 0) return out;
  out.reserve(piece.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// One coloured piece: its colours, the text, SGR 0. `open` is the complete
// start sequence, empty when the piece has no colour.
void appendPiece(std::string& out, std::string_view open, std::string_view text) {
  if (text.empty()) return;
  if (open.empty()) {
    out += text;
    return;
  }
  out += open;
  out += text;
  out += kReset;
}

std::string openSequence(ColorProfile profile, std::optional<Color> fg, std::optional<Color> bg) {
  const std::string parameters = sgrParameters(profile, fg, bg);
  if (parameters.empty()) return {};
  return "\x1b[" + parameters + "m";
}

}  // namespace

std::string Style::render(std::string_view text) const { return render(text, colorProfile()); }

std::string Style::render(std::string_view text, ColorProfile profile) const {
  std::vector<std::string_view> lines = splitLines(text);
  std::vector<std::string> cutLines;  // owns lines shortened to the text width
  std::vector<int> widths;
  widths.reserve(lines.size());
  for (const std::string_view line : lines) widths.push_back(displayWidth(line));

  int textWidth = 0;
  if (width_ > 0) {
    textWidth = std::max(width_ - paddingLeft_ - paddingRight_, 0);
    cutLines.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (widths[i] <= textWidth) continue;
      cutLines.push_back(cutToWidth(lines[i], textWidth));
      lines[i] = cutLines.back();
      widths[i] = displayWidth(lines[i]);
    }
  } else {
    textWidth = *std::max_element(widths.begin(), widths.end());
  }

  const std::string textOpen = openSequence(profile, foreground_, background_);
  const std::string blankOpen = openSequence(profile, std::nullopt, background_);
  const std::string borderOpen = openSequence(profile, borderForeground_, std::nullopt);
  const BorderGlyphs* glyphs = border_ == BorderKind::Square    ? &kSquare
                               : border_ == BorderKind::Rounded ? &kRounded
                                                                : nullptr;
  const int innerWidth = paddingLeft_ + textWidth + paddingRight_;
  const int rowCount = std::max(paddingTop_ + static_cast<int>(lines.size()) + paddingBottom_, height_);

  std::string out;
  out.reserve(text.size() + static_cast<std::size_t>(rowCount) *
                                (static_cast<std::size_t>(innerWidth) + 64));
  auto appendRow = [&](std::string_view line, int lineWidth) {
    if (glyphs != nullptr) appendPiece(out, borderOpen, glyphs->vertical);
    appendPiece(out, blankOpen, repeat(" ", paddingLeft_));
    appendPiece(out, textOpen, line);
    appendPiece(out, blankOpen, repeat(" ", textWidth - lineWidth + paddingRight_));
    if (glyphs != nullptr) appendPiece(out, borderOpen, glyphs->vertical);
  };
  auto appendEdge = [&](std::string_view left, std::string_view right) {
    appendPiece(out, borderOpen,
                std::string(left) + repeat(glyphs->horizontal, innerWidth) + std::string(right));
  };

  if (glyphs != nullptr) {
    appendEdge(glyphs->topLeft, glyphs->topRight);
    out += '\n';
  }
  for (int row = 0; row < rowCount; ++row) {
    if (row > 0) out += '\n';
    const int lineIndex = row - paddingTop_;
    if (lineIndex >= 0 && lineIndex < static_cast<int>(lines.size())) {
      appendRow(lines[static_cast<std::size_t>(lineIndex)], widths[static_cast<std::size_t>(lineIndex)]);
    } else {
      appendRow({}, 0);
    }
  }
  if (glyphs != nullptr) {
    out += '\n';
    appendEdge(glyphs->bottomLeft, glyphs->bottomRight);
  }
  return out;
}

std::string joinHorizontal(const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string_view>> lines;
  std::vector<int> blockWidths;
  std::size_t rows = 0;
  lines.reserve(blocks.size());
  for (const std::string& block : blocks) {
    lines.push_back(splitLines(block));
    blockWidths.push_back(displayWidth(block));
    rows = std::max(rows, lines.back().size());
  }
  std::string out;
  for (std::size_t row = 0; row < rows; ++row) {
    if (row > 0) out += '\n';
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const std::string_view line = row < lines[b].size() ? lines[b][row] : std::string_view{};
      out += line;
      out += repeat(" ", blockWidths[b] - displayWidth(line));
    }
  }
  return out;
}

}  // namespace nozzlefetch::tui
