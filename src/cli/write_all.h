#pragma once

#include <string_view>

namespace nozzlefetch::cli {

/// base::writeAll, except that with `terminalNeverWaits` a text for a
/// terminal queues behind what that terminal has not taken yet (the
/// dashboard's last frame and leave bytes) and never holds the run up: what
/// the terminal does not take goes out later, at the latest after the
/// program ended (base::TerminalOutput); a text for a pipe (`| tee`) waits
/// behind those bytes too. False when a write failed.
bool writeAll(int fd, std::string_view text, bool terminalNeverWaits);

}  // namespace nozzlefetch::cli
