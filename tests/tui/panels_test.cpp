/*
 * Renders the two bottom panels from a prepared model and checks the text row by row. The fixture
 * fixes the colour profile, the time zone and the clock, so rows can be compared as plain strings.
 * Tests split the rendered text into lines, strip the border with inner and drop the padding with
 * trimRight. In both panels row 0 is the border, row 1 is blank, row 2 holds the title and the
 * content starts at row 3, which is where the index 3 in these tests comes from.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/strings.h"
#include "test_support.h"
#include "tui/draw/palette.h"
#include "tui/draw/width.h"
#include "tui/model.h"

namespace nozzlefetch::tui {
namespace {

using std::chrono::seconds;
using testing::FakeClock;
using testing::splitLines;

// Takes a string and not a char because the border pieces are several bytes long in UTF-8. A count
// of zero or less gives an empty string.
std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

/// The text area of a panel row: "│ " + text + " │" → text.
std::string inner(const std::string& row) {
  // One column wide but three bytes long in UTF-8, so the offsets below come from bar.size() and
  // not from the display width.
  const std::string bar = "│";
  EXPECT_EQ(row.rfind(bar + " ", 0), 0u) << row;
  EXPECT_GE(row.size(), 2 * (bar.size() + 1));
  return row.substr(bar.size() + 1, row.size() - 2 * (bar.size() + 1));
}

std::string trimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Members are built from top to bottom, so both guards are in force before the model exists, and
// clock_ exists before m_ is built on it. The model goes on reading clock_, which therefore has to
// outlive it. Tests may put another guard on top for their own scope.
class PanelsTest : public ::testing::Test {
 protected:
  testing::ProfileGuard profile_{ColorProfile::NoColor};
  testing::TimeZoneGuard zone_{"UTC0"};
  FakeClock clock_;
  model m_ = testing::testModel(clock_);
};

TEST_F(PanelsTest, WidthSplit) {
  struct Case {
    int w, activity, stats;
  };
  // The two panels and the gap of two columns fill the width: 44 + 2 + 30 = 76. From 76 to 88 the
  // stats panel stays at 30 and only the activity panel grows; at 89 the stats panel gets its
  // first extra column.
  const std::vector<Case> cases = {{76, 44, 30},  {86, 54, 30},  {88, 56, 30},
                                   {89, 56, 31},  {116, 74, 40}, {176, 112, 62}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    const std::vector<std::string> lines = splitLines(m_.bottomPanels(c.w, 10));
    // The height counts the rows between the borders, so 10 gives 12 lines.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines.front(), "┌" + repeat("─", c.activity - 2) + "┐  ┌" +
                                 repeat("─", c.stats - 2) + "┐");
    EXPECT_EQ(lines.back(), "└" + repeat("─", c.activity - 2) + "┘  └" +
                                repeat("─", c.stats - 2) + "┘");
    for (const std::string& line : lines) EXPECT_EQ(displayWidth(line), c.w) << line;
  }
}

TEST_F(PanelsTest, HeightsDecideRowsShown) {
  for (int i = 1; i <= 20; ++i) m_.addLog("v", base::format("entry %02d", i), okStyle);
  struct Case {
    int h;
    int logLines;   // newest lines shown
    int statsRows;  // table rows shown
  };
  // Both panels show four rows fewer than their height. At 14 all ten stats rows fit, and at 8 the
  // table ends after the first blank separator.
  const std::vector<Case> cases = {{8, 4, 4}, {10, 6, 6}, {14, 10, 10}};
  const std::vector<std::string> statsLabels = {"Directories:", "Files Found:", "Total Size:", "",
                                                "Downloaded:",  "Remaining:",   "",
                                                "Avg Speed:",   "Elapsed:",     "ETA:"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h);
    const std::vector<std::string> activity = splitLines(m_.activityPanel(74, c.h));
    ASSERT_EQ(activity.size(), static_cast<std::size_t>(c.h + 2));
    EXPECT_EQ(trimRight(inner(activity[1])), "");
    EXPECT_EQ(trimRight(inner(activity[2])), "TRANSFER ACTIVITY (live)");
    for (int i = 0; i < c.logLines; ++i) {
      // With 20 entries and 4 rows, this runs from entry 17 to entry 20, so the newest is at the
      // bottom.
      const std::string want = base::format("entry %02d", 20 - c.logLines + 1 + i);
      EXPECT_NE(activity[3 + static_cast<std::size_t>(i)].find(want), std::string::npos) << want;
    }
    EXPECT_EQ(trimRight(inner(activity[static_cast<std::size_t>(3 + c.logLines)])), "");

    const std::string statsText = m_.statsPanel(40, c.h);
    const std::vector<std::string> stats = splitLines(statsText);
    ASSERT_EQ(stats.size(), static_cast<std::size_t>(c.h + 2));
    EXPECT_EQ(trimRight(inner(stats[2])), "STATS");
    for (int i = 0; i < c.statsRows; ++i) {
      const std::string row = trimRight(inner(stats[3 + static_cast<std::size_t>(i)]));
      EXPECT_EQ(row.rfind(statsLabels[static_cast<std::size_t>(i)], 0), 0u) << row;
    }
    for (std::size_t i = static_cast<std::size_t>(c.statsRows); i < statsLabels.size(); ++i) {
      // An empty label would be found at position 0 of any text, so the separators can't take part
      // in a check for absence.
      if (statsLabels[i].empty()) continue;
      EXPECT_EQ(statsText.find(statsLabels[i]), std::string::npos) << statsLabels[i];
    }
  }
}

TEST_F(PanelsTest, FewLogLinesStayAtTheTop) {
  m_.logs.clear();
  m_.addLog("v", "first", okStyle);
  m_.addLog("!", "second", errStyle);
  const std::vector<std::string> rows = splitLines(m_.activityPanel(44, 10));
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(trimRight(inner(rows[3])), "[" + std::string("00:00:00") + "] v  first");
  EXPECT_EQ(trimRight(inner(rows[4])), "[00:00:00] !  second");
  for (std::size_t i = 5; i <= 10; ++i) EXPECT_EQ(trimRight(inner(rows[i])), "") << i;
}

TEST_F(PanelsTest, TimeOfDayPrefixIsLocalTime) {
  m_.logs.clear();
  // Sets the clock before the line is added, since addLog stamps it from there.
  clock_.now = base::TimePoint::fromWall(base::TimePoint::Wall{} + std::chrono::hours(9) +
                                         std::chrono::minutes(5) + seconds(3));
  m_.addLog("v", "hello", okStyle);
  EXPECT_EQ(trimRight(inner(splitLines(m_.activityPanel(44, 8))[3])), "[09:05:03] v  hello");

  // In this notation a minus sign means east of UTC. The line isn't added again, so the same
  // stored moment must turn from 09:05:03 into 11:05:03 when the panel is drawn.
  testing::TimeZoneGuard east("XST-2");  // two hours east of UTC
  EXPECT_EQ(trimRight(inner(splitLines(m_.activityPanel(44, 8))[3])), "[11:05:03] v  hello");
}

TEST_F(PanelsTest, LongLogLineIsCutWithinTheTextArea) {
  m_.logs.clear();
  m_.addLog("v", "Downloaded " + repeat("x", 200), okStyle);
  for (int width : {44, 74, 112}) {
    SCOPED_TRACE(width);
    // A border and a space on each side take four columns.
    const int textArea = width - 4;
    const std::string row = inner(splitLines(m_.activityPanel(width, 8))[3]);
    EXPECT_EQ(displayWidth(row), textArea);
    const std::string text = trimRight(row);
    // Holds only if the last three characters are the dots, so the cut has to be marked at the
    // very end. At width 44 the text area is 40, and a prefix of 14 plus 24 columns of text make
    // 38.
    EXPECT_EQ(text.size() - text.rfind("..."), 3u) << text;
    // The text part is cut to L − 16 columns behind a 14-column prefix.
    EXPECT_EQ(displayWidth(text), textArea - 2);
  }
}

TEST_F(PanelsTest, LogLineWithColourStaysWithinTheTextArea) {
  // Colour adds bytes that take no column, so a cut or padding counted in bytes would break the
  // width of 44.
  testing::ProfileGuard colour(ColorProfile::TrueColor);
  m_.addLog("v", repeat("y", 300), okStyle);
  for (const std::string& line : splitLines(m_.activityPanel(44, 8))) {
    EXPECT_EQ(displayWidth(line), 44);
  }
}

TEST_F(PanelsTest, StatsRowsAreRightAligned) {
  m_.directories = 42;
  m_.filesFound = 1234;
  // 4 MB done in 4 s make 1 MB/s, and the remaining 6 MB at that speed give an ETA of 6 s. A MB
  // here is 1024 × 1024 bytes.
  m_.totalBytes = 10 * 1024 * 1024;
  m_.doneBytes = 4 * 1024 * 1024;
  m_.now = m_.start.plus(seconds(4));
  const std::vector<std::string> rows = splitLines(m_.statsPanel(40, 14));
  // Values end at column 24 whatever their length. The panel of width 30 in the next test ends
  // them at the same column.
  const std::vector<std::string> want = {
      "Directories:          42", "Files Found:        1234", "Total Size:     10.00 MB",
      "",                         "Downloaded:      4.00 MB", "Remaining:       6.00 MB",
      "",                         "Avg Speed:     1.00 MB/s", "Elapsed:        00:00:04",
      "ETA:            00:00:06"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(trimRight(inner(rows[3 + i])), want[i]);
  }
}

TEST_F(PanelsTest, StatsWithDoneAboveTotal) {
  m_.now = m_.start.plus(seconds(61));
  m_.doneBytes = 500;
  // Done is 400 above the total, and an unsigned 100 − 500 would wrap to a huge number. Remaining
  // has to stop at 0, which also brings the ETA to zero.
  m_.totalBytes = 100;
  const std::vector<std::string> rows = splitLines(m_.statsPanel(30, 14));
  EXPECT_EQ(trimRight(inner(rows[3])), "Directories:           0");
  EXPECT_EQ(trimRight(inner(rows[8])), "Remaining:           0 B") << "done above total";
  EXPECT_EQ(trimRight(inner(rows[11])), "Elapsed:        00:01:01");
  EXPECT_EQ(trimRight(inner(rows[12])), "ETA:            00:00:00");
}

}  // namespace
}  // namespace nozzlefetch::tui
