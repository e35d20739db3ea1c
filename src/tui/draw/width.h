#pragma once

#include <string>
#include <string_view>

// Display widths of terminal text. A grapheme cluster is as wide as the sum of
// its code points, each counted with the larger of utf8proc's and the C
// library's width (wide characters 2, ambiguous characters 1), except that a
// flag and a pictograph with VS16 count 2; escape sequences (CSI, OSC,
// DCS/PM/APC, other ESC sequences) count 0. Never narrower than a terminal
// draws the text.
namespace nozzlefetch::tui {

/// `piece` written `count` times (nothing for a count of 0 or less).
std::string repeat(std::string_view piece, int count);

/// Columns of the widest line of `text` (lines separated by "\n").
int displayWidth(std::string_view text);

/// Cuts one line to `width` columns: copies clusters while the total stays
/// ≤ width; at the first cluster that does not fit inserts `marker` (copied
/// as is) and from then on copies only escape sequences, so SGR 0 after the
/// cut survives. A wide cluster straddling the edge is dropped whole; a
/// cluster is never split. Returns the text unchanged when it fits.
/// `width` ≤ 0 keeps no clusters (the escape sequences are still kept).
std::string cutToWidth(std::string_view text, int width, std::string_view marker = {});

/// `text` unchanged when it fits in `width` columns; otherwise cut as
/// cutToWidth does to width − (marker's width) columns, with `marker`, so
/// the result is at most `width` columns. One pass over the text.
std::string truncateToWidth(std::string_view text, int width, std::string_view marker);

}  // namespace nozzlefetch::tui
