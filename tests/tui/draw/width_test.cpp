/*
 * Checks how many terminal columns a text takes and how it is cut to a given number of columns.
 * Measured texts are also cut at their own width and one column below it, so the two ways of
 * counting have to agree. Escape sequences take no columns and mostly survive a cut, while a
 * cluster is either kept whole or dropped.
 */
#include "tui/draw/width.h"

#include <gtest/gtest.h>

#include "tui/draw/primitives.h"

namespace nozzlefetch::tui {
namespace {

// Emoji and other clusters spelled out by code point.
constexpr const char* kHeart = "\u2764";
constexpr const char* kHeartEmoji = "\u2764\uFE0F";
// Three emoji of 2 columns joined by U+200D, which adds none: 6.
constexpr const char* kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
// Two regional indicators of 1 column each.
constexpr const char* kFlag = "\U0001F1E9\U0001F1EA";
constexpr const char* kThumbsUpToned = "\U0001F44D\U0001F3FD";
constexpr const char* kEAcute = "e\u0301";
constexpr const char* kHeartOnFire = "\u2764\uFE0F\u200D\U0001F525";
// Clusters wider than their first code point: an Arabic prepended mark (0 in
// utf8proc, 1 in the C library) with a letter, a Hangul syllable spelled in
// jamo (V and T 1 in utf8proc, 0 in the C library), a Devanagari consonant
// with a spacing vowel sign (0 in utf8proc, 1 in the C library).
constexpr const char* kArabicMarkW = "\u0600W";
// Two columns for the leading consonant, one each for vowel and final: 4.
constexpr const char* kJamoHan = "\u1112\u1161\u11AB";
constexpr const char* kDevanagariKi = "\u0915\u093F";

std::string times(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(DisplayWidthTest, CountsColumnsPerCluster) {
  struct Case {
    const char* name;
    std::string text;
    int want;
  };
  // Widths are summed inside a cluster: heart on fire is 2 + 2, a toned thumb 2 + 2. U+FE0F widens
  // the heart to 2 but leaves the digit at 1. An OSC sequence ends at BEL or at ESC backslash, and
  // a block counts as its widest line. The "7a" literal is separate so that it is not read as more
  // hex digits of the escape.
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"cjk", "\u6587\u5B57", 4},
      {"hangul", "\uD55C", 2},
      {"combining mark joins its base", kEAcute, 1},
      {"several combining marks", "a\u0301\u0323\u0308", 1},
      {"heart without VS16", kHeart, 1},
      {"heart with VS16", kHeartEmoji, 2},
      {"VS16 after plain text changes nothing", "1\uFE0F", 1},
      {"emoji", "\U0001F600", 2},
      {"zwj family: the members summed", kFamily, 6},
      {"zwj with VS16 base", kHeartOnFire, 4},
      {"skin tone summed with its base", kThumbsUpToned, 4},
      {"arabic mark with a letter", kArabicMarkW, 2},
      {"200 of them", times(kArabicMarkW, 200), 400},
      {"hangul jamo run", kJamoHan, 4},
      {"jamo runs in a row", times(kJamoHan, 3), 12},
      {"indic spacing mark", kDevanagariKi, 2},
      {"combining marks on a wide base", "\u6587\u0301\u0301", 2},
      {"thousands of combining marks", "a" + times("\u0301", 5000), 1},
      {"lone regional indicator", "\U0001F1E9", 1},
      {"flag then a lone indicator", std::string(kFlag) + "\U0001F1E9", 3},
      {"flag", kFlag, 2},
      {"two flags", std::string(kFlag) + kFlag, 4},
      {"ambiguous counts one", "\u03B1\u2460", 2},
      {"invalid byte counts as a replacement", "\xff", 1},
      {"sgr", "\x1b[38;2;1;2;3mab\x1b[0m", 2},
      {"osc to BEL", "\x1b]0;title\x07x", 1},
      {"osc hyperlink to ST", "\x1b]8;;http://h/\x1b\\link\x1b]8;;\x1b\\", 4},
      {"dcs", "\x1bPq#0\x1b\\", 0},
      {"apc", "\x1b_payload\x1b\\z", 1},
      {"lone esc pair", "\x1b" "7a", 1},
      {"esc at the end", "a\x1b", 1},
      {"widest line of a block", "ab\ncdef\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(displayWidth(c.text), c.want);
    // Measuring sums code points, cutting walks clusters: the two agree.
    if (c.want == 0 || c.text.find('\n') != std::string::npos) continue;
    // Cutting at the measured width must lose nothing, trailing sequences included.
    EXPECT_EQ(cutToWidth(c.text, c.want), c.text);
    // Less than, not one less: a family cut at 5 columns leaves 0, since it is dropped whole.
    EXPECT_LT(displayWidth(cutToWidth(c.text, c.want - 1)), c.want);
  }
}

TEST(WidthCutTest, FitKeepsClustersWholeAndEscapesAfterTheCut) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::string want;
  };
  // A cluster that would cross the edge is left out, so the result can be narrower than asked: two
  // flags at 3 give one flag, 2 columns. Sequences after the cut are kept, because a dropped reset
  // would let the colour run on. A negative width empties the text, sequences included.
  const Case cases[] = {
      {"fits", "abc", 3, "abc"},
      {"plain cut", "abcdef", 4, "abcd"},
      {"width zero", "abc", 0, ""},
      {"negative width", "\x1b[31mabc\x1b[0m", -1, ""},
      {"wide character straddling the edge is dropped", "\u6587\u5B57x", 3, "\u6587"},
      {"wide character ends exactly at the edge", "\u6587\u5B57x", 4, "\u6587\u5B57"},
      {"combining marks stay with their base", std::string(kEAcute) + kEAcute + kEAcute, 2,
       std::string(kEAcute) + kEAcute},
      {"family is never split", std::string("a") + kFamily + "b", 2, "a"},
      {"flag is never split", std::string(kFlag) + kFlag, 3, kFlag},
      {"arabic mark clusters", times(kArabicMarkW, 3), 5, times(kArabicMarkW, 2)},
      {"arabic mark cluster straddling the edge", times(kArabicMarkW, 3), 1, ""},
      {"jamo run straddling the edge", std::string("a") + kJamoHan + "b", 4, "a"},
      {"jamo run up to the edge", std::string("a") + kJamoHan + "b", 5,
       std::string("a") + kJamoHan},
      {"indic clusters", times(kDevanagariKi, 3), 5, times(kDevanagariKi, 2)},
      {"cjk then a straddling emoji", "\u6587\U0001F600", 3, "\u6587"},
      {"family wider than the room", std::string("ab") + kFamily, 7, "ab"},
      {"heart with VS16 at the edge", std::string("a") + kHeartEmoji + "b", 2, "a"},
      {"heart without VS16 fits", std::string("a") + kHeart + "b", 2, std::string("a") + kHeart},
      {"combining marks cut with their base", "ab" + times("\u0301", 50), 1, "a"},
      {"sgr inside a cluster run", "\x1b[31m" + times(kArabicMarkW, 2) + "\x1b[0m", 2,
       "\x1b[31m" + std::string(kArabicMarkW) + "\x1b[0m"},
      {"coloured text keeps its reset", "\x1b[31mabcdef\x1b[0m", 3, "\x1b[31mabc\x1b[0m"},
      {"every later sequence kept", "\x1b[31mab\x1b[0m cd \x1b[32mef\x1b[0m", 3,
       "\x1b[31mab\x1b[0m \x1b[32m\x1b[0m"},
      {"osc after the cut kept", "ab\x1b]8;;x\x1b\\cd\x1b]8;;\x1b\\", 1, "a\x1b]8;;x\x1b\\\x1b]8;;\x1b\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit(c.text, c.width), c.want);
  }
}

TEST(WidthCutTest, TruncatePutsTheMarkerWhereTheCutIs) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::string want;
  };
  // The marker takes 3 of the columns: at 5, "ab" and the dots. Below 3 there is no room for it,
  // so text that does not fit becomes empty, and at width 1 even a fitting "a" does. Text that
  // fits at 2 stays.
  const Case cases[] = {
      {"cut", "abcdef", 5, "ab..."},
      {"fits exactly", "abcde", 5, "abcde"},
      {"width two", "abcdef", 2, ""},
      {"width two and fits", "ab", 2, "ab"},
      {"width one", "a", 1, ""},
      {"width three", "abcdef", 3, "..."},
      {"wide characters", "\u6587\u5B57\u6587\u5B57", 6, "\u6587..."},
      {"coloured text: marker inside, reset kept", "\x1b[31mabcdef\x1b[0m", 5,
       "\x1b[31mab...\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = truncate(c.text, c.width);
    EXPECT_EQ(got, c.want);
    // At most, not exactly: wide characters at 6 leave room for one before the marker, 2 + 3 = 5.
    EXPECT_LE(displayWidth(got), c.width < 0 ? 0 : c.width);
  }
}

}  // namespace
}  // namespace nozzlefetch::tui
