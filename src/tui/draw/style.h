#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/draw/color.h"

// The styling layer: a Style is a value (colours, padding, border, size) that
// renders a block of text. Escape sequences are produced only here.
namespace nozzlefetch::tui {

enum class BorderKind { None, Square, Rounded };

/// A style value. Setters return a modified copy, so styles compose as
/// expressions (`Style().foreground("#F2F2F2").padding(0, 1, 0, 1)`) and can
/// be constexpr.
class Style {
 public:
  constexpr Style() = default;

  /// Text colour "#RRGGBB"; an invalid text leaves the colour unset.
  [[nodiscard]] constexpr Style foreground(std::string_view hex) const {
    Style copy = *this;
    copy.foreground_ = Color::parse(hex);
    return copy;
  }
  /// Background colour "#RRGGBB" of the text, padding and fill blanks.
  [[nodiscard]] constexpr Style background(std::string_view hex) const {
    Style copy = *this;
    copy.background_ = Color::parse(hex);
    return copy;
  }
  /// Padding in rows (top, bottom) and columns (right, left); negatives are 0.
  [[nodiscard]] constexpr Style padding(int top, int right, int bottom, int left) const {
    Style copy = *this;
    copy.paddingTop_ = top < 0 ? 0 : top;
    copy.paddingRight_ = right < 0 ? 0 : right;
    copy.paddingBottom_ = bottom < 0 ? 0 : bottom;
    copy.paddingLeft_ = left < 0 ? 0 : left;
    return copy;
  }
  /// A one-column border of this kind on all four sides.
  [[nodiscard]] constexpr Style border(BorderKind kind) const {
    Style copy = *this;
    copy.border_ = kind;
    return copy;
  }
  /// Colour of all four border sides.
  [[nodiscard]] constexpr Style borderForeground(std::string_view hex) const {
    Style copy = *this;
    copy.borderForeground_ = Color::parse(hex);
    return copy;
  }
  /// Block width in columns, padding included, border excluded; 0 = none.
  [[nodiscard]] constexpr Style width(int columns) const {
    Style copy = *this;
    copy.width_ = columns < 0 ? 0 : columns;
    return copy;
  }
  /// Minimum number of rows, padding included, border excluded; 0 = none.
  [[nodiscard]] constexpr Style height(int rows) const {
    Style copy = *this;
    copy.height_ = rows < 0 ? 0 : rows;
    return copy;
  }

  constexpr std::optional<Color> foregroundColor() const { return foreground_; }
  constexpr std::optional<Color> backgroundColor() const { return background_; }
  constexpr BorderKind borderKind() const { return border_; }

  /// Draws `text` (lines separated by "\n") in the process-wide colour profile:
  /// 1. each line is cut to the text width (width − horizontal padding) when a
  ///    width is set, never wrapped; lines are filled with blanks to the text
  ///    width, or without a width to the widest line;
  /// 2. padding rows and columns are added, then blank rows at the bottom
  ///    until there are `height` rows;
  /// 3. the border is drawn around, in ASCII when the process-wide charset
  ///    is (tui/draw/charset.h).
  /// Every coloured piece (a line's text, its blanks, a border run) opens its
  /// colours and ends with SGR 0 on the same line; text already carrying its
  /// own SGR 0 is not re-coloured after it. Lines are joined with "\n".
  std::string render(std::string_view text) const;
  /// The same in an explicit profile (tests, benchmarks).
  std::string render(std::string_view text, ColorProfile profile) const;

  bool operator==(const Style&) const = default;

 private:
  std::optional<Color> foreground_;
  std::optional<Color> background_;
  std::optional<Color> borderForeground_;
  BorderKind border_ = BorderKind::None;
  int paddingTop_ = 0;
  int paddingRight_ = 0;
  int paddingBottom_ = 0;
  int paddingLeft_ = 0;
  int width_ = 0;
  int height_ = 0;
};

/// Blocks side by side, aligned at the top: each block's lines are filled with
/// blanks to that block's widest line, shorter blocks get blank lines at the
/// bottom; line i is line i of every block in order. Empty list → "".
std::string joinHorizontal(const std::vector<std::string>& blocks);

}  // namespace nozzlefetch::tui
