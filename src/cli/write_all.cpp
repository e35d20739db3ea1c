/*
 * Sends a text by plain write, through the TerminalOutput found for the descriptor, or else by
 * writeBehind, and reduces the outcome to a bool.
 */
#include "cli/write_all.h"

#include "base/terminal_output.h"
#include "base/write_all.h"

namespace nozzlefetch::cli {

bool writeAll(int fd, std::string_view text, bool terminalNeverWaits) {
  if (!terminalNeverWaits) return base::writeAll(fd, text).ok();
  if (base::TerminalOutput* terminal = base::TerminalOutput::of(fd)) return terminal->write(text).ok();
  return base::TerminalOutput::writeBehind(fd, text).ok();
}

}  // namespace nozzlefetch::cli
