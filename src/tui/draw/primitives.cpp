#include "tui/draw/primitives.h"

#include <cmath>

#include "base/strings.h"
#include "tui/draw/charset.h"
#include "tui/draw/color.h"
#include "tui/draw/format.h"
#include "tui/draw/palette.h"
#include "tui/draw/width.h"

namespace nozzlefetch::tui {
namespace {

constexpr std::string_view kRule = "─";
constexpr std::string_view kBlock = "█";
// The empty part of a bar where only colour would tell it from the filled part.
constexpr std::string_view kLightShade = "░";
// Outside UTF-8: a rule of dashes, a bar of hashes on a track of dots.
constexpr std::string_view kAsciiRule = "-";
constexpr std::string_view kAsciiFilled = "#";
constexpr std::string_view kAsciiEmpty = ".";
// Server text shown on the dashboard is cut to this many bytes before it is
// escaped and measured: more than the widest row shows of ordinary names,
// and a 100 KB name then costs no more per frame than a short one.
constexpr std::size_t kMaxShownBytes = 512;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsLowerCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lowerAscii(text[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::string sep(int width) {
  if (width <= 0) return {};
  return Style().foreground(ruleColor).render(
      repeat(charset() == Charset::Ascii ? kAsciiRule : kRule, width));
}

std::string box(std::string_view title, int width, int height, std::string_view body) {
  std::string content = accentStyle.render(title);
  content += '\n';
  content += body;
  return Style()
      .border(BorderKind::Square)
      .borderForeground(ruleColor)
      .padding(1, 1, 1, 1)
      .width(width - 2)
      .height(height)
      .render(content);
}

std::string bar(int width, double fraction, const Style& fill) {
  width = max(width, 1);
  double clamped = clampFloat(fraction, 0, 1);
  if (std::isnan(clamped)) clamped = 0;
  const int filled = min(static_cast<int>(std::round(width * clamped)), width);
  std::string_view full = kBlock;
  std::string_view empty = colorProfile() == ColorProfile::NoColor ? kLightShade : kBlock;
  if (charset() == Charset::Ascii) {
    full = kAsciiFilled;
    empty = kAsciiEmpty;
  }
  return fill.render(repeat(full, filled)) + mutedStyle.render(repeat(empty, width - filled));
}

std::string joinColumns(int width, const std::vector<std::string>& columns) {
  if (columns.empty()) return {};
  int sum = 0;
  for (const std::string& column : columns) sum += displayWidth(column);
  std::string gap = "  ";
  const int count = static_cast<int>(columns.size());
  if (count >= 2 && sum < width) {
    gap.assign(static_cast<std::size_t>(max((width - sum) / (count - 1), 1)), ' ');
  }
  std::string line = columns.front();
  for (std::size_t i = 1; i < columns.size(); ++i) {
    line += gap;
    line += columns[i];
  }
  return fit(line, width);
}

std::string spaced(const std::vector<std::string>& parts, std::string_view separator, int width) {
  std::string line;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += separator;
    line += parts[i];
  }
  return fit(line, width);
}

std::string fit(std::string_view text, int width) {
  if (width <= 0) return {};
  return cutToWidth(text, width);
}

std::string truncate(std::string_view text, int width) {
  if (width <= 1) return {};
  if (width < 3) return displayWidth(text) <= width ? std::string(text) : std::string();
  return truncateToWidth(text, width, "...");
}

int clamp(int value, int low, int high) { return max(min(value, high), low); }

int min(int a, int b) { return a < b ? a : b; }

int max(int a, int b) { return a > b ? a : b; }

std::string nonEmpty(std::string_view text, std::string_view fallback) {
  return std::string(text.empty() ? fallback : text);
}

const Style& statusStyle(std::string_view status) {
  for (const std::string_view word : {"connected", "downloading", "complete"}) {
    if (equalsLowerCase(status, word)) return okStyle;
  }
  for (const std::string_view word : {"failed", "cancelling"}) {
    if (equalsLowerCase(status, word)) return errStyle;
  }
  return accentStyle;
}

std::string sanitize(std::string_view text) {
  std::string shown;
  if (text.size() <= kMaxShownBytes) {
    shown = base::visible(text);
  } else {
    // Cut at the start of a code point so the last one is not shown as bytes.
    std::size_t end = kMaxShownBytes;
    for (int i = 0; i < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) --end;
    shown = base::visible(text.substr(0, end)) + "...";
  }
  if (charset() == Charset::Ascii) return base::escapeNonAscii(shown);
  return shown;
}

Style frameStyle(int width) {
  return Style()
      .border(BorderKind::Rounded)
      .borderForeground(ruleColor)
      .background(frameBackground)
      .foreground(textColor)
      .padding(0, 1, 0, 1)
      .width(width - 2);
}

std::string frame(std::string_view content, int width) { return frameStyle(width).render(content); }

}  // namespace nozzlefetch::tui
