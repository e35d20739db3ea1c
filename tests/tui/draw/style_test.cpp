/*
 * Checks how a style turns text into coloured, filled or cut lines, and how frames and
 * side-by-side blocks are put together from such lines. Colour is opened and closed within a line,
 * so a border or a neighbouring block can follow without the colour running into it.
 */
#include "tui/draw/style.h"

#include <gtest/gtest.h>

#include "draw_test_support.h"
#include "tui/draw/palette.h"
#include "tui/draw/primitives.h"
#include "tui/draw/width.h"

namespace nozzlefetch::tui {
namespace {

using testing::everyLineResets;
using testing::ScopedColorProfile;
using testing::splitLines;
using testing::stripCsi;

// In these sequences 38;2 sets the foreground and 48;2 the background, followed by red, green and
// blue.
constexpr const char* kRuleOpen = "\x1b[38;2;74;74;74m";
constexpr const char* kFrameBlankOpen = "\x1b[48;2;5;7;7m";
constexpr const char* kFrameTextOpen = "\x1b[38;2;242;242;242;48;2;5;7;7m";
constexpr const char* kOkOpen = "\x1b[38;2;44;255;74m";
constexpr const char* kReset = "\x1b[0m";

TEST(StyleTest, EachLineOfAColouredTextIsClosedOnItsLine) {
  ScopedColorProfile scoped(ColorProfile::TrueColor);
  EXPECT_EQ(okStyle.render("ab\ncd"),
            std::string(kOkOpen) + "ab" + kReset + "\n" + kOkOpen + "cd" + kReset);
  EXPECT_EQ(okStyle.render(""), "");
}

TEST(StyleTest, LinesAreFilledToTheWidestOrCutToTheWidth) {
  // The trailing newline starts a third, empty line, which is filled to three columns too.
  EXPECT_EQ(Style().render("abc\nd\n"), "abc\nd  \n   ");
  EXPECT_EQ(Style().width(3).render("abcdef\nx"), "abc\nx  ");
  // Padding is given as top, right, bottom, left.
  EXPECT_EQ(Style().padding(1, 2, 0, 1).render("ab"), "     \n ab  ");
  EXPECT_EQ(Style().height(3).render("a"), "a\n \n ");
  // The width includes the padding: 2 - 1 - 1 leaves 0.
  EXPECT_EQ(Style().width(2).padding(0, 1, 0, 1).render("abc"), "  ") << "no room for text";
}

TEST(StyleTest, FrameRowColoursStopAtTheFirstPiecesReset) {
  ScopedColorProfile scoped(ColorProfile::TrueColor);
  // Three columns in a room of 10 - 4 = 6, so the fill is 3 blanks plus the right inner blank, 4
  // in all.
  const std::string row = okStyle.render("x") + " 5";
  const std::vector<std::string> lines = splitLines(frame(row, 10));
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], std::string(kRuleOpen) + "\u256D────────\u256E" + kReset);
  // Border, coloured left blank, the row opened in the frame's colours (its
  // own reset ends them: " 5" is in default colours), coloured fill, border.
  EXPECT_EQ(lines[1], std::string(kRuleOpen) + "│" + kReset + kFrameBlankOpen + " " + kReset +
                          kFrameTextOpen + kOkOpen + "x" + kReset + " 5" + kReset +
                          kFrameBlankOpen + "    " + kReset + kRuleOpen + "│" + kReset);
  EXPECT_EQ(lines[2], std::string(kRuleOpen) + "\u2570────────\u256F" + kReset);
  EXPECT_TRUE(everyLineResets(frame(row, 10)));
}

TEST(StyleTest, FrameIsExactlyTheScreenWidthWhateverTheRows) {
  ScopedColorProfile scoped(ColorProfile::TrueColor);
  for (const int width : {80, 120, 180}) {
    SCOPED_TRACE(width);
    const int content = width - 4;
    // Five rows plus two borders give the 7 lines: a full row, an empty one, wide characters, one
    // 9 columns too long and a rule.
    const std::string rows = okStyle.render(std::string(static_cast<std::size_t>(content), 'a')) +
                             "\n\n" + "\u6587\u5B57 wide" + "\n" +
                             std::string(static_cast<std::size_t>(content + 9), 'z') + "\n" +
                             sep(content);
    const std::string screen = frame(rows, width);
    const std::vector<std::string> lines = splitLines(screen);
    ASSERT_EQ(lines.size(), 7U);
    for (const std::string& line : lines) EXPECT_EQ(displayWidth(line), width) << stripCsi(line);
    EXPECT_EQ(stripCsi(lines[2]), "│ " + std::string(static_cast<std::size_t>(content), ' ') + " │");
    EXPECT_EQ(stripCsi(lines[4]), "│ " + std::string(static_cast<std::size_t>(content), 'z') + " │");
    EXPECT_TRUE(everyLineResets(screen));
  }
}

TEST(StyleTest, JoinHorizontalAlignsBlocksAtTheTop) {
  // The shorter block gets blank lines below, at its own width, so that later blocks keep their
  // column.
  EXPECT_EQ(joinHorizontal({"ab\nc", "  ", "xyz"}), "ab  xyz\nc      ");
  EXPECT_EQ(joinHorizontal({"\u6587\n\u6587\u5B57", "|"}), "\u6587  |\n\u6587\u5B57 ");
  EXPECT_EQ(joinHorizontal({}), "");
}

TEST(StyleTest, JoinHorizontalMeasuresColouredBlocksByWhatShows) {
  ScopedColorProfile scoped(ColorProfile::TrueColor);
  const std::string joined = joinHorizontal({okStyle.render("ab\nc"), "|"});
  // Both blanks come after the reset: one fills "c" to the block's two columns, the other stands
  // below the bar.
  EXPECT_EQ(joined, std::string(kOkOpen) + "ab" + kReset + "|\n" + kOkOpen + "c" + kReset + "  ");
}

}  // namespace
}  // namespace nozzlefetch::tui
