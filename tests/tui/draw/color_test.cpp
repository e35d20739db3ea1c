/*
 * Pins down how colours reach the terminal: which profile the environment selects, how a colour is
 * reduced to 256 or 16 entries, and which escape codes result. Expected values are written out as
 * literal numbers and byte sequences, so a change to a palette colour or to the rounding shows up
 * here. Some checks pass the profile explicitly; others set the process-wide one through
 * ScopedColorProfile.
 */
#include "tui/draw/color.h"

#include <gtest/gtest.h>

#include "draw_test_support.h"
#include "tui/draw/palette.h"
#include "tui/draw/primitives.h"

namespace nozzlefetch::tui {
namespace {

using testing::ScopedColorProfile;

// Each row checks the chosen profile and the bytes it leads to, so a right decision with wrong
// output fails too.
TEST(ColorProfileTest, DecidedFromEnvironmentAndTerminal) {
  struct Case {
    const char* name;
    ColorEnvironment env;
    bool terminal;
    ColorProfile want;
    const char* okSequence;  // okStyle drawing "ok"
  };
  // The environment values are NO_COLOR, TERM and COLORTERM, in that order. Several rows set them
  // against each other to fix the precedence: a missing or "dumb" TERM wins over COLORTERM, and a
  // COLORTERM of "yes" does not raise a 256-colour terminal to true colour.
  const Case cases[] = {
      {"not a terminal", {std::nullopt, "xterm-256color", "truecolor"}, false, ColorProfile::NoColor, "ok"},
      {"NO_COLOR set", {"1", "xterm-256color", "truecolor"}, true, ColorProfile::NoColor, "ok"},
      {"empty NO_COLOR is ignored", {"", "xterm", "truecolor"}, true, ColorProfile::TrueColor,
       "\x1b[38;2;44;255;74mok\x1b[0m"},
      {"TERM unset", {std::nullopt, std::nullopt, "truecolor"}, true, ColorProfile::NoColor, "ok"},
      {"TERM dumb beats COLORTERM", {std::nullopt, "dumb", "truecolor"}, true, ColorProfile::NoColor, "ok"},
      {"COLORTERM truecolor", {std::nullopt, "xterm", "truecolor"}, true, ColorProfile::TrueColor,
       "\x1b[38;2;44;255;74mok\x1b[0m"},
      {"COLORTERM 24bit", {std::nullopt, "screen", "24bit"}, true, ColorProfile::TrueColor,
       "\x1b[38;2;44;255;74mok\x1b[0m"},
      {"TERM -direct", {std::nullopt, "xterm-direct", std::nullopt}, true, ColorProfile::TrueColor,
       "\x1b[38;2;44;255;74mok\x1b[0m"},
      {"kitty", {std::nullopt, "xterm-kitty", std::nullopt}, true, ColorProfile::TrueColor,
       "\x1b[38;2;44;255;74mok\x1b[0m"},
      {"256color", {std::nullopt, "xterm-256color", "yes"}, true, ColorProfile::Ansi256,
       "\x1b[38;5;47mok\x1b[0m"},
      {"tmux", {std::nullopt, "tmux", std::nullopt}, true, ColorProfile::Ansi256, "\x1b[38;5;47mok\x1b[0m"},
      {"screen", {std::nullopt, "screen.xterm", std::nullopt}, true, ColorProfile::Ansi256,
       "\x1b[38;5;47mok\x1b[0m"},
      {"plain xterm", {std::nullopt, "xterm", std::nullopt}, true, ColorProfile::Ansi16, "\x1b[92mok\x1b[0m"},
      {"linux console", {std::nullopt, "linux", std::nullopt}, true, ColorProfile::Ansi16, "\x1b[92mok\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ColorProfile profile = detectColorProfile(c.env, c.terminal);
    EXPECT_EQ(profile, c.want);
    EXPECT_EQ(okStyle.render("ok", profile), c.okSequence);
    // Declared inside the loop, so each row sets the shared profile for its own check only.
    ScopedColorProfile scoped(profile);
    EXPECT_EQ(okStyle.render("ok"), c.okSequence) << "the process-wide profile is used";
  }
}

// In the 256-colour palette, 16 to 231 form a 6x6x6 cube with levels 0, 95, 135, 175, 215 and 255.
// okColor is 44, 255, 74: the nearest levels are 0, 255 and 95, at indexes 0, 5 and 1, so 16 +
// 36*0 + 6*5 + 1 = 47. Greys may land on the ramp from 232 up. No row expects 0 to 15, which
// terminals let users recolour.
TEST(ColorProfileTest, DegradesToNearestPaletteEntry) {
  struct Case {
    std::string_view hex;
    int ansi256;
    int ansi16;
  };
  const Case cases[] = {
      {accentColor, 45, 96},     {okColor, 47, 92},         {errColor, 203, 91},
      {warnColor, 220, 93},      {ruleColor, 239, 90},      {frameBackground, 232, 30},
      {textColor, 255, 37},      {"#000000", 16, 30},       {"#FFFFFF", 231, 97},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hex));
    const auto color = Color::parse(c.hex);
    ASSERT_TRUE(color.has_value());
    EXPECT_EQ(toAnsi256(*color), c.ansi256);
    EXPECT_EQ(toAnsi16(*color), c.ansi16);
  }
}

TEST(ColorProfileTest, BackgroundsUseTheirOwnCodes) {
  const auto bg = Color::parse(frameBackground);
  EXPECT_EQ(sgrParameters(ColorProfile::TrueColor, std::nullopt, bg), "48;2;5;7;7");
  EXPECT_EQ(sgrParameters(ColorProfile::Ansi256, std::nullopt, bg), "48;5;232");
  // toAnsi16 gives a foreground code; the background code is 10 higher, so 30 becomes 40. The
  // foreground comes first.
  EXPECT_EQ(sgrParameters(ColorProfile::Ansi16, Color::parse(okColor), bg), "92;40");
  EXPECT_EQ(sgrParameters(ColorProfile::NoColor, Color::parse(okColor), bg), "");
}

TEST(ColorProfileTest, ParsesOnlyHashAndSixHexDigits) {
  EXPECT_EQ(Color::parse("#00d7fF"), (Color{0, 215, 255}));
  EXPECT_FALSE(Color::parse("00D7FF").has_value());
  EXPECT_FALSE(Color::parse("#00D7F").has_value());
  EXPECT_FALSE(Color::parse("#00D7FG").has_value());
  // An unparsable colour is dropped, and with nothing else set the text gets no reset sequence
  // either.
  EXPECT_EQ(Style().foreground("red").render("x", ColorProfile::TrueColor), "x");
}

TEST(ColorProfileTest, NoColorScreenCarriesNoEscapeByte) {
  ScopedColorProfile scoped(ColorProfile::NoColor);
  // The two boxes and the gap add up to the content width: 44 + 2 + 30 = 76.
  const std::string content =
      joinColumns(76, {accentStyle.render("nozzlefetch") + " " + textStyle.render("v1.0.0"),
                       okStyle.render("FTPS"), accentStyle.render("00:00:01")}) +
      "\n" + sep(76) + "\n" + fit(bar(69, 0.4, okStyle) + "  " + okStyle.render("40%"), 76) + "\n" +
      joinHorizontal({box("TRANSFER ACTIVITY (live)", 44, 8, mutedStyle.render("[09:05:03]")), "  ",
                      box("STATS", 30, 8, textStyle.render("Directories:          1"))});
  const std::string screen = frame(content, 80);
  EXPECT_EQ(screen.find('\x1b'), std::string::npos);
  // The rounded corner takes three bytes in UTF-8, so this compares one character: turning colour
  // off leaves the Unicode border in place.
  EXPECT_EQ(screen.substr(0, 3), "\u256D");
}

}  // namespace
}  // namespace nozzlefetch::tui
