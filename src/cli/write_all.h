#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace nozzlefetch::cli {

/// base::writeAll, except that to a terminal with `terminalIdleLimit` it gives up
/// once the terminal took nothing for that long (a frozen link, Scroll Lock):
/// the text may be lost then, the rest of the run is not held up.
bool writeAll(int fd, std::string_view text,
              std::optional<std::chrono::milliseconds> terminalIdleLimit);

}  // namespace nozzlefetch::cli
