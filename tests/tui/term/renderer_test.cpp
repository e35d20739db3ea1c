/*
 * Checks the renderer by the effect of its bytes: show() renders a view, plays the bytes to a
 * ScreenModel and requires no faults and closed synchronized updates. The tests then compare the
 * cells, and look into the bytes where it matters what was sent. A Renderer remembers its last
 * frame, so repeated calls on one renderer test what changes between frames. A model filled with
 * "#" stands for a terminal with unknown contents.
 */
#include "tui/term/renderer.h"

#include <gtest/gtest.h>

#include <string>

#include "screen_model.h"

namespace nozzlefetch::tui::term {
namespace {

using testing::ScreenModel;

// A terminal that knows mode 2026 holds back drawing between these two, so that a frame appears at
// once.
constexpr std::string_view kSyncOn = "\x1b[?2026h";
constexpr std::string_view kSyncOff = "\x1b[?2026l";

// Counts without overlap: "aa" is in "aaa" once. `piece` must not be empty, or the search would
// never move on.
int count(std::string_view text, std::string_view piece) {
  int n = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos;
       at = text.find(piece, at + piece.size())) {
    ++n;
  }
  return n;
}

// Renders `view` and shows the bytes on `screen`; returns the bytes.
std::string show(Renderer& renderer, ScreenModel& screen, std::string_view view,
                 TerminalSize size) {
  const std::string bytes = renderer.render(view, size);
  // Faults add up in the model, so one from an earlier frame fails each later call on the same
  // screen too.
  screen.feed(bytes);
  EXPECT_EQ(screen.faults(), std::vector<std::string>{});
  EXPECT_EQ(screen.syncDepth(), 0);
  return bytes;
}

TEST(RendererTest, FirstFrameCoversEveryCellInOneSynchronizedUpdate) {
  Renderer renderer;
  ScreenModel screen(10, 4, "#");
  const std::string bytes = show(renderer, screen, "ab\ncd", {10, 4});
  // Any of the 40 cells left unpainted would still show its "#" here.
  EXPECT_EQ(screen.text(), "ab\ncd");
  EXPECT_EQ(bytes.substr(0, kSyncOn.size()), kSyncOn);
  EXPECT_EQ(bytes.substr(bytes.size() - kSyncOff.size()), kSyncOff);
  EXPECT_EQ(count(bytes, kSyncOn), 1);
}

TEST(RendererTest, UnchangedFrameWritesNothing) {
  Renderer renderer;
  ScreenModel screen(10, 4);
  show(renderer, screen, "ab\ncd", {10, 4});
  // Not even the synchronized update marks may be sent when nothing changed.
  EXPECT_EQ(renderer.render("ab\ncd", {10, 4}), "");
}

TEST(RendererTest, RepaintsOnlyTheChangedRow) {
  Renderer renderer;
  ScreenModel screen(10, 4);
  show(renderer, screen, "one\ntwo\nthree", {10, 4});
  const std::string bytes = show(renderer, screen, "one\nTWO!\nthree", {10, 4});
  EXPECT_EQ(screen.text(), "one\nTWO!\nthree");
  // Cursor moves end in H and the view has no capital H, so this counts the moves: one for one
  // changed row.
  EXPECT_EQ(count(bytes, "H"), 1) << bytes;
  EXPECT_NE(bytes.find("\x1b[2;1H"), std::string::npos);
  EXPECT_EQ(bytes.find("one"), std::string::npos);

  // A shorter replacement erases the rest of its row.
  show(renderer, screen, "one\nT\nthree", {10, 4});
  // Writing only the T over the old row would leave "TWO!" standing.
  EXPECT_EQ(screen.text(), "one\nT\nthree");
}

// Clusters are counted at least as wide as any terminal draws them; one that
// draws a row narrower must not show what the row held before at its end.
TEST(RendererTest, RowDrawnNarrowerThanCountedLeavesNothingBehind) {
  Renderer renderer;
  ScreenModel screen(10, 2);
  screen.joinZwjSequences();
  show(renderer, screen, "0123456789", {10, 2});
  // Counted apart, the two emoji take 4 columns and the text 6, a full row of 10. Drawn joined
  // they take 2, so the row ends at column 8 and the old "89" would stay unless erased.
  show(renderer, screen, "\U0001F468\u200d\U0001F469xyzzzz", {10, 2});
  EXPECT_EQ(screen.row(0), "\U0001F468\u200d\U0001F469xyzzzz");
}

TEST(RendererTest, ShorterFrameErasesBelow) {
  Renderer renderer;
  ScreenModel screen(10, 4);
  show(renderer, screen, "a\nb\nc\nd", {10, 4});
  const std::string bytes = show(renderer, screen, "a\nb", {10, 4});
  EXPECT_EQ(screen.text(), "a\nb");
  // A single erase from the start of row 3 to the end of the screen clears both c and d.
  EXPECT_EQ(count(bytes, "\x1b[J"), 1);
  EXPECT_NE(bytes.find("\x1b[3;1H"), std::string::npos);
}

TEST(RendererTest, ResizeRepaintsEverything) {
  Renderer renderer;
  ScreenModel before(10, 4);
  show(renderer, before, "0123456789\nrow two\nrow three", {10, 4});
  // After a resize the terminal may show anything.
  ScreenModel after(6, 2, "#");
  show(renderer, after, "0123456789\nrow two\nrow three", {6, 2});
  // The view is the same, so the new size alone must cause the repaint: rows are cut to 6 columns
  // and the third is dropped.
  EXPECT_EQ(after.text(), "012345\nrow tw");
}

TEST(RendererTest, InvalidateRepaintsTheSameFrame) {
  Renderer renderer;
  ScreenModel screen(10, 3);
  show(renderer, screen, "a\nb", {10, 3});
  // Without this the unchanged view would write nothing and the "#" cells would stay.
  renderer.invalidate();
  ScreenModel resumed(10, 3, "#");
  show(renderer, resumed, "a\nb", {10, 3});
  EXPECT_EQ(resumed.text(), "a\nb");
}

TEST(RendererTest, KeepsTheTopRowsOfATallerScreen) {
  Renderer renderer;
  ScreenModel screen(5, 3);
  const std::string bytes = show(renderer, screen, "1\n2\n3\n4\n5\n", {5, 3});
  EXPECT_EQ(screen.text(), "1\n2\n3");
  // Rows past the bottom must not be sent at all, rather than left to the terminal to drop.
  EXPECT_EQ(bytes.find('4'), std::string::npos);
}

// Where the cursor goes before the screen is left: the start of the row
// below the rows shown, which a taller view does not push off the screen.
TEST(RendererTest, BelowTheFrameIsTheStartOfTheNextRow) {
  Renderer renderer;
  EXPECT_EQ(renderer.below(), "");
  renderer.render("a\nb", {5, 3});
  // Two rows shown: the cursor goes to row 2, and the line break takes it to the start of row 3.
  EXPECT_EQ(renderer.below(), "\x1b[0m\x1b[2;1H\r\n");
  renderer.render("1\n2\n3\n4\n5\n", {5, 3});
  // Only 3 of the 5 rows are shown. A line feed on the bottom row scrolls the screen, which a move
  // to a row 4 would not do.
  EXPECT_EQ(renderer.below(), "\x1b[0m\x1b[3;1H\r\n");
}

TEST(RendererTest, CutsRowsToTheWidthWithoutWrapping) {
  struct CutCase {
    const char* name;
    std::string line;
    int width;
    std::string shown;       // what the screen shows
    std::string mustContain;  // bytes that must be sent
  };
  // At width 5, "ab界" fills 4 columns and the second 界 would need a sixth, so it is dropped whole.
  // A combining mark takes no column and stays after the fifth letter. The literal before "f" is
  // split because the hex escape would otherwise take in the f as a digit.
  const std::vector<CutCase> cases = {
      {"plain text cut", "abcdefgh", 5, "abcde", "abcde"},
      {"fits exactly", "abcde", 5, "abcde", "abcde"},
      {"shorter", "abc", 5, "abc", "abc"},
      {"wide characters", "ab界界", 6, "ab界界", "ab界界"},
      {"wide character straddling the edge dropped", "ab界界", 5, "ab界", "ab界"},
      {"combining mark stays with its base", "abcde\xcc\x81" "f", 5, "abcde\xcc\x81",
       "e\xcc\x81"},
      {"SGR after the cut survives", "\x1b[31mabcdefgh\x1b[0m", 4, "abcd",
       "\x1b[31mabcd\x1b[0m"},
      {"styled short line", "\x1b[41mab", 5, "ab", "\x1b[41mab"},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Renderer renderer;
    ScreenModel screen(c.width, 2);
    const std::string bytes = show(renderer, screen, c.line, {c.width, 2});
    EXPECT_EQ(screen.row(0), c.shown);
    // The model ignores colours, so a reset lost with the cut text would show only in the bytes.
    EXPECT_NE(bytes.find(c.mustContain), std::string::npos) << bytes;
  }
}

}  // namespace
}  // namespace nozzlefetch::tui::term
