#include "cli/write_all.h"

#include "base/terminal_output.h"
#include "base/write_all.h"

namespace nozzlefetch::cli {

bool writeAll(int fd, std::string_view text, bool terminalNeverWaits) {
  base::TerminalOutput* terminal = terminalNeverWaits ? base::TerminalOutput::of(fd) : nullptr;
  if (terminal != nullptr) return terminal->write(text).ok();
  return base::writeAll(fd, text).ok();
}

}  // namespace nozzlefetch::cli
