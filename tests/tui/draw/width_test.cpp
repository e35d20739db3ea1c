#include "tui/draw/width.h"

#include <gtest/gtest.h>

#include "tui/draw/primitives.h"

namespace nozzlefetch::tui {
namespace {

// Emoji and other clusters spelled out by code point.
constexpr const char* kHeart = "\u2764";
constexpr const char* kHeartEmoji = "\u2764\uFE0F";
constexpr const char* kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
constexpr const char* kFlag = "\U0001F1E9\U0001F1EA";
constexpr const char* kThumbsUpToned = "\U0001F44D\U0001F3FD";
constexpr const char* kEAcute = "e\u0301";

TEST(DisplayWidthTest, CountsColumnsPerCluster) {
  struct Case {
    const char* name;
    std::string text;
    int want;
  };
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
      {"zwj family is one cluster", kFamily, 2},
      {"skin tone stays with its base", kThumbsUpToned, 2},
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
  }
}

TEST(WidthCutTest, FitKeepsClustersWholeAndEscapesAfterTheCut) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::string want;
  };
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
    EXPECT_LE(displayWidth(got), c.width < 0 ? 0 : c.width);
  }
}

}  // namespace
}  // namespace nozzlefetch::tui
