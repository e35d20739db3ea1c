#include "base/strings.h"

#include <gtest/gtest.h>

namespace nozzlefetch::base {
namespace {

struct Case {
  const char* name;
  // A std::string, so that a row can hold a NUL byte: the "nul" row gives its length of 3, as a
  // bare literal would end at the NUL.
  std::string input;
  std::string want;
};

TEST(QuoteTest, EscapesLikeTheMessagesExpect) {
  const Case cases[] = {
      {"plain", "model.gcode", "\"model.gcode\""},
      {"empty", "", "\"\""},
      {"quotes and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab and newline", "a\tb\nc\r", "\"a\\tb\\nc\\r\""},
      {"escape and bell", "\x1b[2J\a", "\"\\x1b[2J\\a\""},
      {"delete", std::string("x\x7fy"), "\"x\\x7fy\""},
      {"nul", std::string("a\0b", 3), "\"a\\x00b\""},
      {"invalid utf-8", "\xff\xfe" "ok\xc3", "\"\\xff\\xfeok\\xc3\""},
      {"printable non-ascii", "Modell_\xc3\xa4\xe6\x96\x87.3mf", "\"Modell_\xc3\xa4\xe6\x96\x87.3mf\""},
      {"c1 control", "\xc2\x9b", "\"\\u009b\""},
      {"bidi override", "\xe2\x80\xae", "\"\\u202e\""},
      {"no-break space", "\xc2\xa0", "\"\\u00a0\""},
      {"astral non-printable", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.input), c.want);
  }
}

TEST(VisibleTest, NeutralisesTerminalControls) {
  // Some literals are split because a \x escape takes in every hex digit that follows: "\x9b"
  // joined to "31m" would be read as one number.
  const Case cases[] = {
      {"plain", "cache/model.gcode", "cache/model.gcode"},
      {"csi clear screen", "\x1b[2J", "\\x1b[2J"},
      {"osc title", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"cr lf tab", "a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
      {"delete", "\x7f", "\\x7f"},
      {"c1 csi", "\xc2\x9b" "31m", "\\x9b31m"},
      {"invalid utf-8", "\x9b\xff", "\\x9b\\xff"},
      {"bidi override", "a\xe2\x80\xae" "b", "a<U+202E>b"},
      {"bidi marks", "\u061C\u200E\u200F", "<U+061C><U+200E><U+200F>"},
      {"bidi embedding and isolate", "\u202A\u2066\u2069", "<U+202A><U+2066><U+2069>"},
      {"zero-width joiner kept", "\u200D", "\u200D"},
      {"wide and accented kept", "\xe6\x96\x87\xc3\xa4", "\xe6\x96\x87\xc3\xa4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visible(c.input), c.want);
  }
}

TEST(EscapeNonAsciiTest, EveryByteAbove7FAndNothingElse) {
  EXPECT_EQ(escapeNonAscii("a\\b\x1b\x7f"), "a\\b\x1b\x7f");
  // Escaping goes by byte, not by character: the two bytes c3 bc give two escapes.
  EXPECT_EQ(escapeNonAscii("B\xc3\xbc" "cher\xff\xe2\x94\x80"), "B\\xc3\\xbccher\\xff\\xe2\\x94\\x80");
}

TEST(FormatTest, FormatsLikePrintf) {
  EXPECT_EQ(format("%s=%d", "port", 990), "port=990");
  EXPECT_EQ(format("%s", ""), "");
  // A long result must come back whole and not be cut at some buffer size.
  EXPECT_EQ(format("%s", std::string(1000, 'x').c_str()).size(), 1000u);
}

}  // namespace
}  // namespace nozzlefetch::base
