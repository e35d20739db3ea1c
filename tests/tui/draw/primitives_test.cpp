/*
 * Pins the text the drawing primitives produce: rules, bars, columns, boxes, status colours and
 * cleaned server text. Expected strings are built from repeated glyphs and literal colour
 * sequences, then compared whole or after stripCsi. Colour profile and charset are process-wide,
 * so tests that change them hold a scoped guard, which puts the old value back even when an
 * assertion returns early.
 */
#include "tui/draw/primitives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "draw_test_support.h"
#include "tui/draw/palette.h"
#include "tui/draw/width.h"

namespace nozzlefetch::tui {
namespace {

using testing::everyLineResets;
using testing::ScopedCharset;
using testing::ScopedColorProfile;
using testing::splitLines;
using testing::stripCsi;

std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// The count must not be negative: the cast would turn it into a huge size.
std::string blanks(int count) { return std::string(static_cast<std::size_t>(count), ' '); }

TEST(SepTest, RuleInRuleColor) {
  ScopedColorProfile scoped(ColorProfile::TrueColor);
  EXPECT_EQ(sep(5), "\x1b[38;2;74;74;74m─────\x1b[0m");
  // Zero width draws nothing, not even a colour opening and its reset.
  EXPECT_EQ(sep(0), "");
}

TEST(BarTest, RoundsHalvesAwayFromZeroAndStaysInBounds) {
  struct Case {
    const char* name;
    int width;
    double fraction;
    int wantWidth;
    int wantFilled;
  };
  // Filled columns are width times fraction, rounded: 10 * 0.25 is 2.5 and gives 3, 10 * 0.0499 is
  // 0.499 and gives 0. Widths below one are raised to 1 first, so width 0 at 0.5 is half of one
  // column and rounds up to a filled one.
  const Case cases[] = {
      {"quarter: 2.5 goes up", 10, 0.25, 10, 3},
      {"0.34", 10, 0.34, 10, 3},
      {"above one", 10, 1.7, 10, 10},
      {"below zero", 10, -0.2, 10, 0},
      {"zero width is one filled column", 0, 0.5, 1, 1},
      {"negative width is one empty column", -3, 0, 1, 0},
      {"not a number is empty", 10, std::numeric_limits<double>::quiet_NaN(), 10, 0},
      {"half a column goes up", 10, 0.05, 10, 1},
      {"just below half a column", 10, 0.0499, 10, 0},
      {"complete", 169, 1, 169, 169},
  };
  const std::string okOpen = "\x1b[38;2;44;255;74m";
  const std::string mutedOpen = "\x1b[38;2;138;138;138m";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Only the colour tells the parts apart.
      ScopedColorProfile scoped(ColorProfile::TrueColor);
      std::string want;
      if (c.wantFilled > 0) want += okOpen + repeat("█", c.wantFilled) + "\x1b[0m";
      if (c.wantWidth > c.wantFilled) {
        want += mutedOpen + repeat("█", c.wantWidth - c.wantFilled) + "\x1b[0m";
      }
      EXPECT_EQ(bar(c.width, c.fraction, okStyle), want);
    }
    for (const ColorProfile profile : {ColorProfile::Ansi256, ColorProfile::Ansi16}) {
      // Fewer colours still tell the parts apart: both stay full blocks.
      ScopedColorProfile scoped(profile);
      EXPECT_EQ(bar(c.width, c.fraction, okStyle).find("░"), std::string::npos) << static_cast<int>(profile);
    }
    {
      // Without colours the empty part has a glyph of its own.
      ScopedColorProfile scoped(ColorProfile::NoColor);
      EXPECT_EQ(bar(c.width, c.fraction, okStyle),
                repeat("█", c.wantFilled) + repeat("░", c.wantWidth - c.wantFilled));
    }
  }
}

TEST(JoinColumnsTest, SpreadsColumnsAndLeavesTheRemainderRight) {
  struct Case {
    const char* name;
    int width;
    std::vector<std::string> columns;
    std::string want;
  };
  // The gap is the free width divided by the number of gaps: (20 - 6) / 2 is 7, and at width 21
  // the odd column is left off. With no free width the gap is two. With too little it is one: (7 -
  // 6) / 2 is 0, raised to 1, which makes 8 columns and loses the last.
  const Case cases[] = {
      {"even gaps", 20, {"ab", "cd", "ef"}, "ab" + blanks(7) + "cd" + blanks(7) + "ef"},
      {"remainder stays empty", 21, {"ab", "cd", "ef"}, "ab" + blanks(7) + "cd" + blanks(7) + "ef"},
      {"full width: two blanks, then cut", 5, {"abc", "de"}, "abc  "},
      {"zero gap becomes one, then cut", 7, {"abc", "de", "f"}, "abc de "},
      {"single column", 30, {"only"}, "only"},
      {"no columns", 30, {}, ""},
      {"zero width", 0, {"a", "b"}, ""},
      {"empty middle column still has its gaps", 12, {"ab", "", "cd"}, "ab" + blanks(4) + blanks(4) + "cd"},
      {"wide characters", 10, {"\u6587\u5B57", "xy"}, "\u6587\u5B57" + blanks(4) + "xy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joinColumns(c.width, c.columns), c.want);
  }
}

TEST(JoinColumnsTest, MeasuresColouredColumnsByVisibleWidth) {
  ScopedColorProfile scoped(ColorProfile::TrueColor);
  const std::string red = errStyle.render("ab");
  // The gaps match those of the plain "ab" above; counting the bytes of the colour sequences would
  // shrink them.
  EXPECT_EQ(joinColumns(20, {red, "cd", "ef"}), red + blanks(7) + "cd" + blanks(7) + "ef");
  const std::string cut = joinColumns(4, {red, "cd"});
  EXPECT_EQ(cut, red + "  ");
}

TEST(SpacedTest, JoinsWithTheSeparatorAndCuts) {
  // The separator is 7 columns, so 1 + 7 + 1 is exactly 9 and the cut falls right after "b".
  EXPECT_EQ(spaced({"a", "b", "c"}, "   |   ", 9), "a   |   b");
  EXPECT_EQ(spaced({"a", "b", "c"}, "   |   ", 100), "a   |   b   |   c");
  EXPECT_EQ(spaced({"a", "b"}, "   |   ", 0), "");
  EXPECT_EQ(spaced({}, "|", 10), "");
}

TEST(BoxTest, ThirtyByEightWithFourRowsIsThirtyByTen) {
  ScopedColorProfile scoped(ColorProfile::TrueColor);
  // Height counts the rows between the borders: title, content and a blank row at each end need 4
  // + 3 = 7, one filler row makes 8, and two borders make 10.
  const std::string panel = box("STATS", 30, 8, "r1\nr2\nr3\nr4");
  const std::vector<std::string> lines = splitLines(panel);
  // Must stop here on a mismatch, since the loop indexes want by the rows of lines.
  ASSERT_EQ(lines.size(), 10U);
  const std::string inner = blanks(26);
  const std::vector<std::string> want = {
      "┌" + repeat("─", 28) + "┐",
      "│ " + inner + " │",
      "│ STATS" + blanks(21) + " │",
      "│ r1" + blanks(24) + " │",
      "│ r2" + blanks(24) + " │",
      "│ r3" + blanks(24) + " │",
      "│ r4" + blanks(24) + " │",
      "│ " + inner + " │",
      "│ " + inner + " │",
      "└" + repeat("─", 28) + "┘",
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stripCsi(lines[i]), want[i]);
    EXPECT_EQ(displayWidth(lines[i]), 30);
  }
  EXPECT_NE(lines[2].find("\x1b[38;2;0;215;255mSTATS\x1b[0m"), std::string::npos) << "title in accent";
  EXPECT_EQ(lines[0].substr(0, 16), "\x1b[38;2;74;74;74m") << "border in rule colour";
  EXPECT_TRUE(everyLineResets(panel));
}

TEST(BoxTest, TallerContentIsNotCutAndWideLinesAreNotWrapped) {
  const std::string panel = box("T", 30, 4, "1\n2\n3\n4\n5\n" + repeat("w", 40));
  const std::vector<std::string> lines = splitLines(panel);
  EXPECT_EQ(lines.size(), 11U) << "max(4, 6 + 3) + 2 rows";
  for (const std::string& line : lines) EXPECT_EQ(displayWidth(line), 30);
  // Rows 0 to 2 are border, blank and title, so the sixth content line is row 8. It is compared
  // without stripCsi, so the test needs a profile that draws no colours.
  EXPECT_EQ(lines[8], "│ " + repeat("w", 26) + " │");
}

TEST(StatusStyleTest, ComparesTheWholeWordInLowerCase) {
  struct Case {
    const char* status;
    const Style& want;
  };
  // No trimming and no prefix match: a trailing blank or one extra letter makes another word,
  // which falls to the accent style.
  const Case cases[] = {
      {"Downloading", okStyle}, {"DOWNLOADING", okStyle}, {"connected", okStyle},
      {"Complete", okStyle},    {"Cancelling", errStyle}, {"Failed", errStyle},
      {"Scanning", accentStyle}, {"", accentStyle},     {"downloading ", accentStyle},
      {"Completed", accentStyle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(statusStyle(c.status), c.want);
  }
}

TEST(DrawHelpersTest, ClampAppliesTheUpperBoundFirst) {
  EXPECT_EQ(clamp(250, 80, 180), 180);
  EXPECT_EQ(clamp(0, 80, 180), 80);
  EXPECT_EQ(clamp(120, 80, 180), 120);
  EXPECT_EQ(clamp(5, 10, 1), 10) << "low above high gives low";
  EXPECT_EQ(tui::min(-1, 2), -1);
  EXPECT_EQ(tui::max(-1, 2), 2);
  EXPECT_EQ(nonEmpty("", "v1.0.0"), "v1.0.0");
  EXPECT_EQ(nonEmpty("2.0", "v1.0.0"), "2.0");
}

// The cases the base sanitiser's own tests do not reach; drawn text must never
// carry a control byte of its own.
TEST(SanitizeTest, NoControlByteReachesTheTerminal) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // "\x85" and "b" are separate literals because b is a hex digit and would join the escape. A C1
  // control is shown by its code point as one \x85, while malformed UTF-8 is shown byte by byte.
  const Case cases[] = {
      {"lone escape", "a\x1b", "a\\x1b"},
      {"bell", "ding\x07", "ding\\x07"},
      {"osc clipboard write", "\x1b]52;c;aGk=\x1b\\", "\\x1b]52;c;aGk=\\x1b\\"},
      {"c1 next line", "a\xc2\x85" "b", "a\\x85b"},
      {"c1 string terminator", "\xc2\x9c", "\\x9c"},
      {"truncated sequence", "\xe6\x96", "\\xe6\\x96"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"emoji kept", "\U0001F600.gcode", "\U0001F600.gcode"},
  };
  ScopedColorProfile scoped(ColorProfile::TrueColor);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize(c.input), c.want);
    const std::string drawn = textStyle.render(sanitize(c.input));
    // stripCsi takes off the colours added by textStyle; an ESC left after that would have come
    // from the input.
    EXPECT_EQ(stripCsi(drawn).find_first_of("\x1b\x07\x7f"), std::string::npos);
  }
}

TEST(SanitizeTest, LongTextIsCappedAtACodePointBeforeEscaping) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The cap is 512 bytes, marker not counted, and a character that would cross it is dropped: 1 +
  // 255 * 2 is 511, and one more would reach 513. The cut falls between code points, not clusters.
  // Escaping comes later, so 512 ESC bytes grow to 2048 characters.
  const Case cases[] = {
      {"at the cap unchanged", repeat("a", 512), repeat("a", 512)},
      {"one byte more", repeat("a", 513), repeat("a", 512) + "..."},
      {"two-byte characters cut whole", "a" + repeat("\u00E4", 300),
       "a" + repeat("\u00E4", 255) + "..."},
      {"three-byte characters cut whole", repeat("\u6587", 200), repeat("\u6587", 170) + "..."},
      {"four-byte characters cut whole", "ab" + repeat("\U0001F600", 200),
       "ab" + repeat("\U0001F600", 127) + "..."},
      {"escaped after the cap", repeat("\x1b", 1000), repeat("\\x1b", 512) + "..."},
      {"an endless cluster is cut", "a" + repeat("\u0301", 50000),
       "a" + repeat("\u0301", 255) + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize(c.input), c.want);
  }
}

// Outside UTF-8 each glyph has an ASCII form of the same width: the layout
// is the same, and not one byte above 0x7F is drawn.
TEST(AsciiTest, RulesBarsAndBordersInAscii) {
  // Lives to the end of the test, while the inner block ends the NoColor guard before the
  // TrueColor one starts.
  const ScopedCharset ascii(Charset::Ascii);
  {
    const ScopedColorProfile plain(ColorProfile::NoColor);
    EXPECT_EQ(sep(5), "-----");
    EXPECT_EQ(bar(10, 0.25, okStyle), "###.......");
    EXPECT_EQ(bar(-3, 0, okStyle), ".");
    // One content row needs 1 + 3 = 4 rows, more than the 3 asked for; with borders that is 6.
    EXPECT_EQ(splitLines(box("STATS", 11, 3, "ab")),
              (std::vector<std::string>{"+---------+", "|         |", "| STATS   |",
                                        "| ab      |", "|         |", "+---------+"}));
    EXPECT_EQ(splitLines(frame("x", 8)),
              (std::vector<std::string>{".------.", "| x    |", "'------'"}));
  }
  const ScopedColorProfile colour(ColorProfile::TrueColor);
  // The empty part keeps its own glyph here even with colours, unlike the full blocks drawn in
  // UTF-8.
  EXPECT_EQ(bar(4, 0.5, okStyle),
            "\x1b[38;2;44;255;74m##\x1b[0m\x1b[38;2;138;138;138m..\x1b[0m");
  EXPECT_EQ(stripCsi(sep(3)), "---");
}

// Server text outside UTF-8: what a UTF-8 terminal would show as a letter is
// shown as its bytes, after the controls were made visible.
TEST(SanitizeTest, AsciiShowsEveryByteAbove7FEscaped) {
  const ScopedCharset ascii(Charset::Ascii);
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // 300 two-byte letters are 600 bytes, capped to 256 letters, each then shown as 8 characters.
  // The C1 and bidi controls keep their single escapes instead of being split into UTF-8 bytes.
  const Case cases[] = {
      {"accented name", "/B\u00FCcher/\u00E9.gcode", "/B\\xc3\\xbccher/\\xc3\\xa9.gcode"},
      {"wide and emoji", "\u6587\U0001F600", "\\xe6\\x96\\x87\\xf0\\x9f\\x98\\x80"},
      {"c1 as one escape", "a\xc2\x9b" "b", "a\\x9bb"},
      {"invalid byte", "\xff", "\\xff"},
      {"bidi control", "a\u202Eb", "a<U+202E>b"},
      {"controls", "\x1b[2J", "\\x1b[2J"},
      {"capped before escaping", repeat("\u00E4", 300), repeat("\\xc3\\xa4", 256) + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize(c.input), c.want);
  }
}

}  // namespace
}  // namespace nozzlefetch::tui
