#pragma once

#include <string>
#include <string_view>

// Display widths of terminal text. Widths are counted per grapheme cluster
// (wide characters 2, a flag 2, an emoji with VS16 2, ambiguous characters 1);
// escape sequences (CSI, OSC, DCS/PM/APC, other ESC sequences) count 0.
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

}  // namespace nozzlefetch::tui
