#pragma once

// The window size the loop announces: the terminal's own, else COLUMNS and
// LINES, else 80 × 24.

#include "tui/term/terminal.h"

namespace nozzlefetch::tui::term {

TerminalSize windowSize(Terminal& terminal);

}  // namespace nozzlefetch::tui::term
