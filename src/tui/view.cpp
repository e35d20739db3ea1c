/*
 * Draws the whole screen as one string from the model's fields and leaves the model unchanged.
 * View limits the terminal size, asks each section method for its rows at the inner width D, puts
 * rules between them and sets the frame around the whole. The sections share the column, bar and
 * style helpers, and text such as the address or the file path goes through sanitize before it is
 * styled.
 */
#include <cstdint>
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

// A terminal of 60 columns is still drawn at 80, one of 200 at 180.
constexpr int kMinScreenWidth = 80;
constexpr int kMaxScreenWidth = 180;
// With 21 rows taken off, 30 terminal rows give h = 9; below 29 rows h stays 8, and from 35 up it
// stays 14.
constexpr int kMinPanelHeight = 8;
constexpr int kMaxPanelHeight = 14;
// The screen is h + 18 rows; h = height − 21 leaves three terminal rows spare.
constexpr int kFixedRows = 21;

std::string percentText(double fraction) { return base::format("%d%%", percentOf(fraction)); }

std::string keyHint(const char* key, const char* word) { return accentStyle.render(key) + word; }

}  // namespace

std::string model::View() const {
  const int W = clamp(width, kMinScreenWidth, kMaxScreenWidth);
  const int D = W - 4;
  const int h = clamp(height - kFixedRows, kMinPanelHeight, kMaxPanelHeight);
  const std::string rule = sep(D);
  std::string content;
  // Only a hint that saves regrowth: four bytes a cell leave room for UTF-8 and style sequences.
  // The smallest screen, 80 by 26, reserves 8320 bytes.
  content.reserve(static_cast<std::size_t>(W) * static_cast<std::size_t>(h + 18) * 4);
  bool first = true;
  for (const std::string& part :
       {header(D), rule, statusRow(D), rule, totalProgress(D), rule, currentFile(D), rule,
        bottomPanels(D, h), rule, footer(D)}) {
    // The newline goes before each part but the first, so the frame gets no empty last row.
    if (!first) content += '\n';
    content += part;
    first = false;
  }
  return frame(content, W);
}

std::string model::header(int D) const {
  // The configuration comes from the command line; sanitised all the same,
  // since the address is whatever the user typed.
  return joinColumns(
      D, {accentStyle.render("nozzlefetch") + " " +
              textStyle.render(sanitize(nonEmpty(cfg.Version, "v1.0.0"))),
          okStyle.render(sanitize(nonEmpty(cfg.Protocol, "FTPS (Implicit TLS)"))),
          textStyle.render(sanitize(cfg.Addr)), accentStyle.render(formatDuration(elapsed()))});
}

std::string model::statusRow(int D) const {
  // Widened before adding, so the sum of the counters cannot overflow an int.
  const int64_t processed = int64_t{downloaded} + skipped + failed;
  // A negative sum would turn huge as unsigned, so it counts as 0, and the total is at least 1
  // while no file is found. With 30 downloaded, 5 skipped, 1 failed and 72 found the row shows
  // 36/72 (50%).
  const int share = percent(static_cast<uint64_t>(processed < 0 ? 0 : processed),
                            static_cast<uint64_t>(tui::max(filesFound, 1)));
  return spaced(
      {accentStyle.render("STATUS:") + "  " + statusStyle(status).render(sanitize(status)),
       accentStyle.render("FILES:") +
           base::format("  %lld/%d (%d%%)", static_cast<long long>(processed), filesFound, share),
       okStyle.render("DOWNLOADED:") + base::format(" %d", downloaded),
       warnStyle.render("SKIPPED:") + base::format(" %d", skipped),
       errStyle.render("FAILED:") + base::format(" %d", failed)},
      "   |   ", D);
}

std::string model::totalProgress(int D) const {
  const double fraction = progress(doneBytes, totalBytes);
  // Taken once, so the speed and the ETA on the same row rest on the same figure.
  const double rate = avgSpeed();
  // The bar leaves 7 columns for two spaces and at most "100%": at D = 76 it gets 69, and the row
  // needs 75.
  return fit(accentStyle.render("TOTAL PROGRESS"), D) + "\n" +
         fit(bar(tui::max(D - 7, 10), fraction, okStyle) + "  " +
                 okStyle.render(percentText(fraction)),
             D) +
         "\n" +
         joinColumns(D, {formatBytes(doneBytes) + " / " + formatBytes(totalBytes),
                         formatBytesPerSecond(rate),
                         "ETA: " + etaString(totalBytes, doneBytes, rate)});
}

std::string model::currentFile(int D) const {
  // The path is the server's file name: never draw it raw.
  const std::string name =
      currentPath.empty() ? std::string("waiting for first file...") : sanitize(currentPath);
  const double fraction = progress(currentBytes, currentTotal);
  // The name is cut after sanitising, so its final text is measured, and before styling, so the
  // cut cannot split a style sequence.
  return fit(accentStyle.render("CURRENT FILE"), D) + "\n" +
         textStyle.render(truncate(name, D)) + "\n" +
         joinColumns(D, {bar(tui::max(D - 38, 10), fraction, accentStyle) + "  " +
                             accentStyle.render(percentText(fraction)),
                         formatBytes(currentBytes) + " / " + formatBytes(currentTotal),
                         formatBytesPerSecond(currentSpeed)});
}

std::string model::footer(int D) const {
  return spaced({keyHint("[P]", " Pause"), keyHint("[R]", " Retry Failed"),
                 keyHint("[L]", " Log"), keyHint("[O]", " Options"), keyHint("[Q]", " Quit")},
                "     ", D);
}

}  // namespace nozzlefetch::tui
