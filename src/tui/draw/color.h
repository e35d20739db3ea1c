#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Colours and the terminal's colour profile. The profile is decided here
// alone; the drawing code only names "#RRGGBB" colours.
namespace nozzlefetch::tui {

/// A 24-bit colour.
struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  /// Parses "#RRGGBB" (either case); anything else gives nullopt.
  static constexpr std::optional<Color> parse(std::string_view hex) {
    if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
    int channel[3] = {0, 0, 0};
    for (std::size_t i = 1; i < 7; ++i) {
      const char c = hex[i];
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      channel[(i - 1) / 2] = channel[(i - 1) / 2] * 16 + digit;
    }
    return Color{static_cast<std::uint8_t>(channel[0]), static_cast<std::uint8_t>(channel[1]),
                 static_cast<std::uint8_t>(channel[2])};
  }

  bool operator==(const Color&) const = default;
};

/// What the terminal can show, from most to least.
enum class ColorProfile { TrueColor, Ansi256, Ansi16, NoColor };

/// The environment variables the profile depends on; nullopt = unset.
struct ColorEnvironment {
  std::optional<std::string> noColor;    // NO_COLOR
  std::optional<std::string> term;       // TERM
  std::optional<std::string> colorTerm;  // COLORTERM
};

/// Decides the profile (first rule wins): not a terminal, NO_COLOR non-empty,
/// TERM empty/unset or "dumb" → NoColor; COLORTERM truecolor/24bit, TERM
/// "*-direct" or a known 24-bit terminal → TrueColor; TERM containing
/// "256color" or starting with tmux/screen → Ansi256; else Ansi16.
ColorProfile detectColorProfile(const ColorEnvironment& env, bool isTerminal);

/// Reads NO_COLOR, TERM and COLORTERM from the process environment.
ColorEnvironment processColorEnvironment();

/// The process-wide profile. Unless set, it is detected on first use from the
/// process environment and whether standard output is a terminal.
ColorProfile colorProfile();

/// Decides the process-wide profile for a screen drawn on `fd` (the terminal
/// runtime's screen, which need not be standard output).
void detectColorProfileFor(int fd);

/// Replaces the process-wide profile: once at start by the terminal runtime
/// (which knows the terminal it draws on), or by tests. Thread-safe, but
/// meant to be called before drawing starts.
void setColorProfile(ColorProfile profile);

/// Index 0–255 of the nearest entry of the xterm 6×6×6 cube (16–231) or the
/// grey ramp (232–255).
int toAnsi256(Color color);

/// SGR code of the nearest colour of the xterm default 16-colour palette as a
/// foreground: 30–37 or 90–97.
int toAnsi16(Color color);

/// The SGR parameters selecting `fg` and/or `bg` in `profile`, joined by ';'
/// ("38;2;44;255;74", "38;5;47", "92", "48;2;5;7;7"); empty for NoColor or
/// when neither is given.
std::string sgrParameters(ColorProfile profile, std::optional<Color> fg, std::optional<Color> bg);

}  // namespace nozzlefetch::tui
