#pragma once

// Which characters the screen may use. Outside a UTF-8 locale the frame,
// rules and bars are drawn with ASCII forms of the same widths, and server
// text is shown with its non-ASCII bytes escaped, so no byte 0x80–0xFF
// reaches a terminal that may take it for a C1 control.
namespace nozzlefetch::tui {

enum class Charset { Utf8, Ascii };

/// The process-wide charset: Utf8 unless set.
Charset charset();

/// Replaces the process-wide charset: once at start by the terminal runtime
/// (from the locale), or by tests. Thread-safe, but meant to be called before
/// drawing starts.
void setCharset(Charset value);

}  // namespace nozzlefetch::tui
