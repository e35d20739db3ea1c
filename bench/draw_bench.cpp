// Cost of drawing one full dashboard screen from the drawing primitives, at
// the widest screen (180 columns) in 24-bit colour, the most bytes per frame.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "tui/draw/format.h"
#include "tui/draw/palette.h"
#include "tui/draw/primitives.h"
#include "tui/draw/style.h"

namespace {

namespace tui = nozzlefetch::tui;
namespace base = nozzlefetch::base;

constexpr int kScreenWidth = 180;
// The rows in screen() are laid out at 176 columns, while tui::frame is given the full 180.
constexpr int kContentWidth = kScreenWidth - 4;
// Both panels use this height so that they match side by side. Each body has ten lines, four fewer
// than the height: screen() passes kPanelHeight - 4 and statsPanel lists ten rows.
constexpr int kPanelHeight = 14;

std::string activityPanel(int width, int lines) {
  std::string body;
  for (int i = 0; i < lines; ++i) {
    if (i > 0) body += '\n';
    // Truncation has real work to do here: with a one-digit index the path is 104 characters, and
    // at the panel width of 112 used by screen() only 92 columns remain. Sanitizing comes first,
    // so the width is measured on the text that will be shown.
    const std::string text = tui::truncate(
        tui::sanitize("/cache/plates/very/long/directory/name/model_part_" + std::to_string(i) +
                      "_with_a_name_that_is_too_long_for_the_panel.gcode.3mf"),
        width - 4 - 16);
    // The time, tick and spaces take 14 columns, so with 92 columns of text the line needs 106 of
    // the 108 that fit() is given.
    body += tui::fit(tui::mutedStyle.render("[09:05:33]") + " " + tui::okStyle.render("✓") + "  " +
                         tui::okStyle.render(text),
                     width - 4);
  }
  return tui::box("TRANSFER ACTIVITY (live)", width, kPanelHeight, body);
}

std::string statsPanel(int width) {
  // Labels and field widths add up to 24 characters in each filled row, which lines up the right
  // edges of the values. The temporaries behind c_str() live until the whole initializer is done.
  // The remaining figure is the total less the downloaded bytes.
  std::vector<std::string> rows = {
      base::format("Directories:      %6d", 42),
      base::format("Files Found:      %6d", 4711),
      base::format("Total Size:   %10s", tui::formatBytes(123456789012).c_str()),
      "",
      base::format("Downloaded:   %10s", tui::formatBytes(23456789012).c_str()),
      base::format("Remaining:    %10s", tui::formatBytes(100000000000).c_str()),
      "",
      base::format("Avg Speed:    %10s", tui::formatBytesPerSecond(12345678.9).c_str()),
      base::format("Elapsed:      %10s", tui::formatDuration(std::chrono::seconds(3723)).c_str()),
      base::format("ETA:          %10s", tui::etaString(123456789012, 23456789012, 12345678.9).c_str()),
  };
  std::string body;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) body += '\n';
    body += tui::truncate(rows[i], width - 4);
  }
  // The joined body is styled in one call, unlike the activity panel, which styles each piece of a
  // line separately.
  return tui::box("STATS", width, kPanelHeight, tui::textStyle.render(body));
}

// Builds the screen from top to bottom out of fixed values, so each call does the same work and
// the iterations stay comparable.
std::string screen() {
  const int d = kContentWidth;
  // progress() is given the done bytes first and the total second; etaString() below is given the
  // total first.
  const double total = tui::progress(23456789012, 123456789012);
  const double current = tui::progress(1234567, 7654321);
  std::string content;
  content += tui::joinColumns(d, {tui::accentStyle.render("nozzlefetch") + " " + tui::textStyle.render("v1.0.0"),
                                  tui::okStyle.render("FTPS (Implicit TLS)"),
                                  tui::textStyle.render("192.168.1.50:990"),
                                  tui::accentStyle.render(tui::formatDuration(std::chrono::seconds(3723)))});
  content += "\n" + tui::sep(d) + "\n";
  // The sample counts agree with each other: 990 + 7 + 3 makes the 1000 files handled, and 1000 of
  // 4711 is 21%.
  content += tui::spaced({tui::accentStyle.render("STATUS:") + "  " + tui::statusStyle("Downloading").render("Downloading"),
                          tui::accentStyle.render("FILES:") + base::format("  %d/%d (%d%%)", 1000, 4711, 21),
                          tui::okStyle.render("DOWNLOADED:") + " 990", tui::warnStyle.render("SKIPPED:") + " 7",
                          tui::errStyle.render("FAILED:") + " 3"},
                         "   |   ", d);
  content += "\n" + tui::sep(d) + "\n";
  content += tui::fit(tui::accentStyle.render("TOTAL PROGRESS"), d) + "\n";
  // The 7 columns held back cover the two spaces and a percentage of up to four characters: 169 +
  // 2 + 4 = 175 of 176.
  content += tui::fit(tui::bar(d - 7, total, tui::okStyle) + "  " +
                          tui::okStyle.render(base::format("%d%%", tui::percentOf(total))),
                      d) + "\n";
  content += tui::joinColumns(d, {tui::formatBytes(23456789012) + " / " + tui::formatBytes(123456789012),
                                  tui::formatBytesPerSecond(12345678.9),
                                  "ETA: " + tui::etaString(123456789012, 23456789012, 12345678.9)});
  content += "\n" + tui::sep(d) + "\n";
  content += tui::fit(tui::accentStyle.render("CURRENT FILE"), d) + "\n";
  // The path is 220 characters long, so this row also pays for a cut to 176.
  content += tui::textStyle.render(tui::truncate(
                 tui::sanitize("/cache/plates/" + std::string(200, 'x') + ".gcode"), d)) + "\n";
  // The bar takes 138 columns, and with two spaces and up to four characters of percentage that
  // leaves at least 32 for the other two columns.
  content += tui::joinColumns(d, {tui::bar(d - 38, current, tui::accentStyle) + "  " +
                                      tui::accentStyle.render(base::format("%d%%", tui::percentOf(current))),
                                  tui::formatBytes(1234567) + " / " + tui::formatBytes(7654321),
                                  tui::formatBytesPerSecond(2345678.0)});
  content += "\n" + tui::sep(d) + "\n";
  // The cast drops the fraction: 176 * 0.64 = 112.64 becomes 112. The stats panel gets what is
  // left after the two-space gap, 62, so the three parts add up to exactly 176 whatever the
  // rounding.
  const int activityWidth = static_cast<int>(d * 0.64);
  content += tui::joinHorizontal({activityPanel(activityWidth, kPanelHeight - 4), "  ",
                                  statsPanel(d - activityWidth - 2)});
  content += "\n" + tui::sep(d) + "\n";
  content += tui::spaced({tui::accentStyle.render("[P]") + " Pause", tui::accentStyle.render("[R]") + " Retry Failed",
                          tui::accentStyle.render("[L]") + " Log", tui::accentStyle.render("[O]") + " Options",
                          tui::accentStyle.render("[Q]") + " Quit"},
                         "     ", d);
  return tui::frame(content, kScreenWidth);
}

// The colour profile is set before the loop, outside the timing. The frame size is kept from the
// last iteration, which stands for them all because the input never changes.
void BM_FullScreen180(benchmark::State& state) {
  tui::setColorProfile(tui::ColorProfile::TrueColor);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = screen();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullScreen180)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_CutColouredLine(benchmark::State& state) {
  tui::setColorProfile(tui::ColorProfile::TrueColor);
  // The line is 309 columns wide, so a cut at 176 falls inside the coloured run, before the
  // double-width characters and the unstyled tail. It is built outside the loop so that only fit()
  // is timed.
  const std::string line = tui::okStyle.render(std::string(300, 'a') + "文字") + " tail";
  for (auto _ : state) benchmark::DoNotOptimize(tui::fit(line, kContentWidth));
}
BENCHMARK(BM_CutColouredLine)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
