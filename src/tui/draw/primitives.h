#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/draw/style.h"

// Drawing primitives shared by the dashboard's rows and panels. All are pure;
// every width is a display width (tui/draw/width.h).
namespace nozzlefetch::tui {

/// A rule of `width` "─" ("-" in ASCII) in ruleColor; "" for width ≤ 0.
std::string sep(int width);

/// A titled panel `width` columns wide (≥ 2) and max(height, body lines + 3)
/// + 2 rows high: square ruleColor border, padding 1 on all sides, the title
/// in accentStyle on the first text row, then the body lines unchanged. Body
/// lines wider than width − 4 are cut, not wrapped (callers cut them first).
std::string box(std::string_view title, int width, int height, std::string_view body);

/// A progress bar of max(width, 1) columns of "█": round(width × fraction),
/// halves away from zero, in `fill`, the rest in mutedStyle. The fraction is
/// clamped to [0, 1]; NaN shows an empty bar. Without colours the empty part
/// is drawn as "░", since nothing else would tell it from the filled part.
/// In ASCII the filled part is "#" and the empty part ".".
std::string bar(int width, double fraction, const Style& fill);

/// Columns spread over `width`: gaps of (width − sum) / (n − 1) blanks (at
/// least 1) when n ≥ 2 and the columns are narrower than width, else two
/// blanks; the remainder stays empty on the right; the line is cut with fit.
/// No columns → "".
std::string joinColumns(int width, const std::vector<std::string>& columns);

/// The parts joined with `separator` between neighbours, cut with fit.
std::string spaced(const std::vector<std::string>& parts, std::string_view separator, int width);

/// `text` cut to `width` columns without a marker; escape sequences are all
/// kept, also after the cut. "" for width ≤ 0.
std::string fit(std::string_view text, int width);

/// `text` cut to `width` columns with "..." where the first dropped character
/// stood (text within width − 3 columns); "" for width ≤ 1 and, when the text
/// does not fit, for width 2. Unchanged when it fits.
std::string truncate(std::string_view text, int width);

/// max(min(value, high), low): the upper bound first, so low wins when low > high.
int clamp(int value, int low, int high);
/// The smaller of two integers (call as tui::min to avoid std::min).
int min(int a, int b);
/// The larger of two integers (call as tui::max to avoid std::max).
int max(int a, int b);

/// `text` unless it is empty, else `fallback`.
std::string nonEmpty(std::string_view text, std::string_view fallback);

/// okStyle for "connected", "downloading", "complete"; errStyle for "failed",
/// "cancelling"; accentStyle for any other word. Compared in lower case.
const Style& statusStyle(std::string_view status);

/// Untrusted text (remote names, server messages) made safe to draw: control
/// characters, DEL, ESC, C1 controls and invalid UTF-8 as visible "\xNN",
/// bidi controls as "<U+XXXX>"; printable text unchanged, except that in
/// ASCII every byte 0x80–0xFF is shown as "\xNN". Text beyond the first 512
/// bytes (cut at a code point) is dropped and "..." shown instead.
std::string sanitize(std::string_view text);

/// The outer frame of the screen around `content` (rows of width − 4
/// columns): width − 2 wide, rounded ruleColor border, frameBackground
/// background, textColor foreground, padding 0/1/0/1. Exactly `width` columns
/// wide and (content lines + 2) rows high.
Style frameStyle(int width);
std::string frame(std::string_view content, int width);

}  // namespace nozzlefetch::tui
