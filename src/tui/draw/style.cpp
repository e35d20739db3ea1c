/*
 * Renders text blocks with colours, padding and borders into strings, and joins finished blocks
 * side by side. render first lays the text out, splitting it into lines that are measured and cut,
 * then a Painter appends the block row by row. Each coloured piece is opened and reset within its
 * own row, which lets joinHorizontal split rendered blocks into lines without a style's colours
 * running into the neighbouring block. Widths count display columns, not bytes.
 */
#include "tui/draw/style.h"

#include <algorithm>
#include <utility>

#include "tui/draw/charset.h"
#include "tui/draw/width.h"

namespace nozzlefetch::tui {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Each glyph must be one column wide: edge writes innerWidth horizontals between two corners, and
// row adds one vertical on either side.
struct BorderGlyphs {
  std::string_view horizontal, vertical, topLeft, topRight, bottomLeft, bottomRight;
};

constexpr BorderGlyphs kSquare{"─", "│", "┌", "┐", "└", "┘"};
constexpr BorderGlyphs kRounded{"─", "│", "╭", "╮", "╰", "╯"};
// The same shapes in ASCII: "+" corners for a square box, "." above and "'"
// below for a rounded one.
constexpr BorderGlyphs kAsciiSquare{"-", "|", "+", "+", "+", "+"};
constexpr BorderGlyphs kAsciiRounded{"-", "|", ".", ".", "'", "'"};

// Null means no border, and Painter tests for it. The charset is read at each call, so a change
// takes effect with the next render.
const BorderGlyphs* glyphsFor(BorderKind kind) {
  const bool ascii = charset() == Charset::Ascii;
  switch (kind) {
    case BorderKind::Square: return ascii ? &kAsciiSquare : &kSquare;
    case BorderKind::Rounded: return ascii ? &kAsciiRounded : &kRounded;
    case BorderKind::None: break;
  }
  return nullptr;
}

// Gives at least one line, even for empty text, so callers may take the maximum of the line widths
// unchecked. A trailing newline adds an empty last line: "a\n" gives "a" and "". The views point
// into text.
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
  // An empty result makes appendPiece write plain text; "\x1b[m" without parameters would act as a
  // reset.
  if (parameters.empty()) return {};
  return "\x1b[" + parameters + "m";
}

// The lines of a block, each cut to `fixedWidth` unless that is negative, with
// their widths and the width of the text area.
struct TextBlock {
  // Views into the rendered text or into cutLines. Moving the block keeps them valid, but a copy's
  // views would still point into the source's cutLines.
  std::vector<std::string_view> lines;
  std::vector<std::string> cutLines;  // storage of the lines that were cut
  std::vector<int> widths;
  int textWidth = 0;
};

TextBlock layoutText(std::string_view text, int fixedWidth) {
  TextBlock block;
  block.lines = splitLines(text);
  block.widths.reserve(block.lines.size());
  for (const std::string_view line : block.lines) block.widths.push_back(displayWidth(line));
  if (fixedWidth < 0) {
    block.textWidth = *std::max_element(block.widths.begin(), block.widths.end());
    return block;
  }
  block.textWidth = fixedWidth;
  block.cutLines.reserve(block.lines.size());  // views into it stay valid
  for (std::size_t i = 0; i < block.lines.size(); ++i) {
    if (block.widths[i] <= fixedWidth) continue;
    block.cutLines.push_back(cutToWidth(block.lines[i], fixedWidth));
    block.lines[i] = block.cutLines.back();
    // Measured again because a cut can end short of the limit, as when a two-column character does
    // not fit; render fills the difference.
    block.widths[i] = displayWidth(block.lines[i]);
  }
  return block;
}

// Writes the rows of one rendered block; each piece is closed on its row.
class Painter {
 public:
  Painter(std::string& out, const BorderGlyphs* glyphs, std::string textOpen,
          std::string blankOpen, std::string borderOpen)
      : out_(out), glyphs_(glyphs), textOpen_(std::move(textOpen)),
        blankOpen_(std::move(blankOpen)), borderOpen_(std::move(borderOpen)) {}

  // The columns of left, line and fill must add up to the innerWidth given to edge, or the right
  // border falls out of line.
  void row(int left, std::string_view line, int fill) {
    if (glyphs_ != nullptr) appendPiece(out_, borderOpen_, glyphs_->vertical);
    appendPiece(out_, blankOpen_, repeat(" ", left));
    appendPiece(out_, textOpen_, line);
    appendPiece(out_, blankOpen_, repeat(" ", fill));
    if (glyphs_ != nullptr) appendPiece(out_, borderOpen_, glyphs_->vertical);
  }

  void edge(bool top, int innerWidth) {
    if (glyphs_ == nullptr) return;
    std::string line(top ? glyphs_->topLeft : glyphs_->bottomLeft);
    line += repeat(glyphs_->horizontal, innerWidth);
    line += top ? glyphs_->topRight : glyphs_->bottomRight;
    // The newline follows the top edge but precedes the bottom one, so a borderless block gains no
    // empty rows and the output ends without a newline.
    if (!top) out_ += '\n';
    appendPiece(out_, borderOpen_, line);
    if (top) out_ += '\n';
  }

 private:
  std::string& out_;
  const BorderGlyphs* glyphs_;
  std::string textOpen_;
  std::string blankOpen_;
  std::string borderOpen_;
};

}  // namespace

std::string Style::render(std::string_view text) const { return render(text, colorProfile()); }

std::string Style::render(std::string_view text, ColorProfile profile) const {
  // width_ includes the padding but not the border: 38 with padding 1 on both sides leaves 36
  // columns for text, and the border makes the block 40 wide. At width_ 0 or below the longest
  // line decides.
  const TextBlock block =
      layoutText(text, width_ > 0 ? std::max(width_ - paddingLeft_ - paddingRight_, 0) : -1);
  const int lineCount = static_cast<int>(block.lines.size());
  // height_ is a minimum that counts padding but not the border. Longer text is kept whole, and
  // spare rows go below the text.
  const int rowCount = std::max(paddingTop_ + lineCount + paddingBottom_, height_);
  const int innerWidth = paddingLeft_ + block.textWidth + paddingRight_;
  const BorderGlyphs* glyphs = glyphsFor(border_);
  std::string out;
  // Only an estimate, with 64 bytes a row for escape sequences and multi-byte characters; the
  // string still grows beyond it if needed.
  out.reserve(text.size() + static_cast<std::size_t>(rowCount + 2) *
                                (static_cast<std::size_t>(innerWidth) + 64));
  // Blanks take only the background; the border only its own colour.
  Painter painter(out, glyphs, openSequence(profile, foreground_, background_),
                  openSequence(profile, std::nullopt, background_),
                  openSequence(profile, borderForeground_, std::nullopt));
  painter.edge(true, innerWidth);
  for (int row = 0; row < rowCount; ++row) {
    if (row > 0) out += '\n';
    const int index = row - paddingTop_;
    if (index >= 0 && index < lineCount) {
      const auto i = static_cast<std::size_t>(index);
      painter.row(paddingLeft_, block.lines[i], block.textWidth - block.widths[i] + paddingRight_);
    } else {
      painter.row(paddingLeft_, {}, block.textWidth + paddingRight_);
    }
  }
  painter.edge(false, innerWidth);
  return out;
}

std::string joinHorizontal(const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string_view>> lines;
  std::vector<std::vector<int>> lineWidths;  // each line measured once
  std::vector<int> blockWidths;
  std::size_t rows = 0;
  lines.reserve(blocks.size());
  for (const std::string& block : blocks) {
    lines.push_back(splitLines(block));
    std::vector<int>& widths = lineWidths.emplace_back();
    for (const std::string_view line : lines.back()) widths.push_back(displayWidth(line));
    blockWidths.push_back(*std::max_element(widths.begin(), widths.end()));
    rows = std::max(rows, lines.back().size());
  }
  std::string out;
  for (std::size_t row = 0; row < rows; ++row) {
    if (row > 0) out += '\n';
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const bool present = row < lines[b].size();
      if (present) out += lines[b][row];
      // Pads short lines and missing rows alike to the block's width, so later blocks stay
      // aligned: "ab\nc" joined with "X" gives "abX", then "c" and two blanks. These blanks carry
      // no colour.
      out += repeat(" ", blockWidths[b] - (present ? lineWidths[b][row] : 0));
    }
  }
  return out;
}

}  // namespace nozzlefetch::tui
