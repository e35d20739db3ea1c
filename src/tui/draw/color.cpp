/*
 * Decides how much colour the terminal takes and turns 24-bit colours into SGR parameters for that
 * level. The level lives in one atomic: a setter overwrites it, while a read that finds it
 * undecided runs the detection on the environment and standard output and stores the outcome.
 * sgrParameters works from the profile it is given and does not consult the atomic, so text can be
 * rendered for a profile other than the process-wide one.
 */
#include "tui/draw/color.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>

#include "base/strings.h"

namespace nozzlefetch::tui {
namespace {

// Terminals known to take 24-bit colour although they do not announce it.
constexpr std::array<std::string_view, 4> kTrueColorTerminals = {"xterm-kitty", "alacritty",
                                                                 "wezterm", "foot"};

// The xterm default palette, indexes 0–15.
constexpr std::array<Color, 16> kAnsi16Palette = {{
    {0, 0, 0},       {205, 0, 0},     {0, 205, 0},     {205, 205, 0},
    {0, 0, 238},     {205, 0, 205},   {0, 205, 205},   {229, 229, 229},
    {127, 127, 127}, {255, 0, 0},     {0, 255, 0},     {255, 255, 0},
    {92, 92, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
}};

constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// -1 while the profile has not been decided yet.
std::atomic<int> processProfile{-1};

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a shorter text and
  // substr would then throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isTrueColorTerminal(std::string_view term) {
  if (endsWith(term, "-direct")) return true;
  for (const std::string_view known : kTrueColorTerminals) {
    // The dash limits the match to whole names: "foot-extra" counts as foot, "footer" does not.
    if (term == known || startsWith(term, std::string(known) + "-")) return true;
  }
  return false;
}

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int squaredDistance(Color a, int r, int g, int b) {
  const int dr = a.r - r;
  const int dg = a.g - g;
  const int db = a.b - b;
  return dr * dr + dg * dg + db * db;
}

int cubeLevel(int value) {
  // The limits are the midpoints between cube steps: 47.5 between 0 and 95, 115 between 95 and
  // 135. Above that the steps are 40 apart, so 154 gives 119 / 40 = 2 (135), 155 gives 3 (175) and
  // 255 gives 5, the last index.
  if (value < 48) return 0;
  if (value < 115) return 1;
  return (value - 35) / 40;
}

void appendParameters(std::string& out, ColorProfile profile, Color color, bool background) {
  // The caller must filter out NoColor, which would leave a dangling ';' after earlier parameters.
  if (!out.empty()) out += ';';
  switch (profile) {
    case ColorProfile::TrueColor:
      out += base::format("%d;2;%d;%d;%d", background ? 48 : 38, color.r, color.g, color.b);
      break;
    case ColorProfile::Ansi256:
      out += base::format("%d;5;%d", background ? 48 : 38, toAnsi256(color));
      break;
    case ColorProfile::Ansi16:
      // Background codes lie 10 above the foreground ones: 30 becomes 40 and 97 becomes 107.
      out += base::format("%d", toAnsi16(color) + (background ? 10 : 0));
      break;
    case ColorProfile::NoColor:
      break;
  }
}

}  // namespace

ColorProfile detectColorProfile(const ColorEnvironment& env, bool isTerminal) {
  if (!isTerminal) return ColorProfile::NoColor;
  if (env.noColor.has_value() && !env.noColor->empty()) return ColorProfile::NoColor;
  const std::string term = env.term.value_or("");
  // Tested before COLORTERM, so a dumb terminal stays without colour even when COLORTERM says
  // truecolor.
  if (term.empty() || term == "dumb") return ColorProfile::NoColor;
  const std::string colorTerm = env.colorTerm.value_or("");
  if (colorTerm == "truecolor" || colorTerm == "24bit") return ColorProfile::TrueColor;
  if (isTrueColorTerminal(term)) return ColorProfile::TrueColor;
  if (term.find("256color") != std::string::npos || startsWith(term, "tmux") ||
      startsWith(term, "screen")) {
    return ColorProfile::Ansi256;
  }
  return ColorProfile::Ansi16;
}

ColorEnvironment processColorEnvironment() {
  return ColorEnvironment{environmentValue("NO_COLOR"), environmentValue("TERM"),
                          environmentValue("COLORTERM")};
}

ColorProfile colorProfile() {
  int current = processProfile.load(std::memory_order_acquire);
  if (current < 0) {
    const int detected = static_cast<int>(
        detectColorProfile(processColorEnvironment(), ::isatty(STDOUT_FILENO) == 1));
    // A profile set meanwhile wins over the detected one.
    processProfile.compare_exchange_strong(current, detected, std::memory_order_acq_rel);
    // After a successful exchange current still holds -1, so the stored value has to be read back.
    current = processProfile.load(std::memory_order_acquire);
  }
  return static_cast<ColorProfile>(current);
}

// Unlike the lazy detection in colorProfile, this replaces a profile that was set earlier.
void detectColorProfileFor(int fd) {
  setColorProfile(detectColorProfile(processColorEnvironment(), ::isatty(fd) == 1));
}

void setColorProfile(ColorProfile profile) {
  processProfile.store(static_cast<int>(profile), std::memory_order_release);
}

int toAnsi256(Color color) {
  const int r = cubeLevel(color.r);
  const int g = cubeLevel(color.g);
  const int b = cubeLevel(color.b);
  const int cubeIndex = 16 + 36 * r + 6 * g + b;
  const int cubeDistance =
      squaredDistance(color, kCubeLevels[static_cast<std::size_t>(r)],
                      kCubeLevels[static_cast<std::size_t>(g)], kCubeLevels[static_cast<std::size_t>(b)]);
  const int average = (color.r + color.g + color.b) / 3;
  // The ramp runs from 8 to 238 in steps of 10, so subtracting 3 picks the nearest grey: 12 gives
  // 0 (8), 13 gives 1 (18).
  int grey = (average - 3) / 10;
  if (grey < 0) grey = 0;
  if (grey > 23) grey = 23;
  const int greyValue = 8 + 10 * grey;
  const int greyDistance = squaredDistance(color, greyValue, greyValue, greyValue);
  // For #8A8A8A the cube's 135 is at distance 27 and the ramp's 138 at 0, giving 232 + 13 = 245.
  // The cube wins a tie.
  return greyDistance < cubeDistance ? 232 + grey : cubeIndex;
}

int toAnsi16(Color color) {
  std::size_t best = 0;
  int bestDistance = squaredDistance(color, kAnsi16Palette[0].r, kAnsi16Palette[0].g,
                                     kAnsi16Palette[0].b);
  for (std::size_t i = 1; i < kAnsi16Palette.size(); ++i) {
    const Color entry = kAnsi16Palette[i];
    const int distance = squaredDistance(color, entry.r, entry.g, entry.b);
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  // Bright green is index 10 and gives 90 + 10 - 8 = 92.
  return best < 8 ? 30 + static_cast<int>(best) : 90 + static_cast<int>(best) - 8;
}

std::string sgrParameters(ColorProfile profile, std::optional<Color> fg, std::optional<Color> bg) {
  std::string out;
  if (profile == ColorProfile::NoColor) return out;
  if (fg.has_value()) appendParameters(out, profile, *fg, false);
  if (bg.has_value()) appendParameters(out, profile, *bg, true);
  return out;
}

}  // namespace nozzlefetch::tui
