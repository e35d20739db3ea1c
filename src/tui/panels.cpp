/*
 * Draws the two bottom panels from the model without changing it. bottomPanels splits the width
 * and joins the blocks; each panel builds exactly max(h − 4, 1) lines, padding with empty ones,
 * and hands them to box. Both use the same line count, so their contents stay level.
 */
#include <time.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "base/strings.h"
#include "tui/draw/format.h"
#include "tui/draw/palette.h"
#include "tui/draw/primitives.h"
#include "tui/draw/style.h"
#include "tui/model.h"

namespace nozzlefetch::tui {
namespace {

constexpr int kMinStatsWidth = 30;
constexpr int kPanelGap = 2;
constexpr int kStatsRows = 10;
// "[hh:mm:ss] " + mark + two blanks: what stands in front of a log text.
constexpr int kLogPrefixWidth = 16;

/// "hh:mm:ss" of the instant in the local time zone.
std::string timeOfDay(const base::TimePoint& at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at.wall());
  std::tm local{};
  // The fallback is eight columns wide like a real time, so the log columns stay aligned.
  if (localtime_r(&seconds, &local) == nullptr) return "--:--:--";
  return base::format("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
}

// Cleaning and cutting come before styling, because render adds escape sequences that must
// survive. With a textWidth of 72 the text gets 56 columns.
std::string logRow(const activityLine& line, int textWidth) {
  // The text may carry a server's file name or reply: never draw it raw.
  const std::string text = truncate(sanitize(line.text), tui::max(textWidth - kLogPrefixWidth, 1));
  return mutedStyle.render("[" + timeOfDay(line.at) + "]") + " " +
         line.style.render(sanitize(line.mark)) + "  " + line.style.render(text);
}

// No newline after the last line: it would count as one more row.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string model::bottomPanels(int w, int h) const {
  // Truncated, with the remainder going to the statistics: w = 120 gives 76 + 2 + 42. At w = 80
  // the split would leave 27, below the minimum, so it becomes 48 + 2 + 30.
  int activityWidth = static_cast<int>(static_cast<double>(w) * 0.64);
  int statsWidth = w - activityWidth - kPanelGap;
  if (statsWidth < kMinStatsWidth) {
    activityWidth = w - kMinStatsWidth - kPanelGap;
    statsWidth = kMinStatsWidth;
  }
  // The gap is a single line; joinHorizontal extends it with blanks to the panels' height.
  return joinHorizontal({activityPanel(activityWidth, h), std::string(kPanelGap, ' '),
                         statsPanel(statsWidth, h)});
}

std::string model::activityPanel(int panelWidth, int h) const {
  const int textWidth = tui::max(panelWidth - 4, 10);
  const auto count = static_cast<std::size_t>(tui::max(h - 4, 1));
  std::vector<std::string> lines;
  lines.reserve(count);
  // With 200 lines and h = 14, count is 10 and drawing starts at index 190.
  const std::size_t first = logs.size() > count ? logs.size() - count : 0;
  for (std::size_t i = first; i < logs.size(); ++i) {
    lines.push_back(fit(logRow(logs[i], textWidth), textWidth));
  }
  lines.resize(count);
  return box("TRANSFER ACTIVITY (live)", panelWidth, h, joinLines(lines));
}

std::string model::statsPanel(int panelWidth, int h) const {
  const double rate = avgSpeed();
  // The sizes are unsigned, so a plain difference would wrap while the total is still unknown or
  // too small.
  const uint64_t remaining = doneBytes < totalBytes ? totalBytes - doneBytes : 0;
  // Rows are 24 columns wide while the values fit their fields, within the 26 that the minimum
  // panel width leaves. A low panel drops rows from the end, ETA first.
  const std::string rows[kStatsRows] = {
      base::format("Directories:      %6d", directories),
      base::format("Files Found:      %6d", filesFound),
      base::format("Total Size:   %10s", formatBytes(totalBytes).c_str()),
      "",
      base::format("Downloaded:   %10s", formatBytes(doneBytes).c_str()),
      base::format("Remaining:    %10s", formatBytes(remaining).c_str()),
      "",
      base::format("Avg Speed:    %10s", formatBytesPerSecond(rate).c_str()),
      base::format("Elapsed:      %10s", formatDuration(elapsed()).c_str()),
      base::format("ETA:          %10s", etaString(totalBytes, doneBytes, rate).c_str()),
  };
  const int available = tui::max(h - 4, 1);
  // All ten rows need h ≥ 14; h = 10 shows six, down to "Remaining".
  const int shown = tui::min(available, kStatsRows);
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(available));
  for (int i = 0; i < shown; ++i) lines.push_back(truncate(rows[i], tui::max(panelWidth - 4, 10)));
  lines.resize(static_cast<std::size_t>(available));
  return box("STATS", panelWidth, h, textStyle.render(joinLines(lines)));
}

}  // namespace nozzlefetch::tui
