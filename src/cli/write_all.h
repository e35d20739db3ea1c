#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace nozzlefetch::cli {

/// Writes all of `text` to `fd`, continuing after short writes and EINTR, so
/// a text reaches the descriptor through as few write(2) calls as the kernel
/// allows (one, for a terminal or a pipe below PIPE_BUF). A negative `fd`
/// discards. False when a write failed.
bool writeAll(int fd, std::string_view text);

/// writeAll, except that to a terminal with `terminalIdleLimit` it gives up
/// once the terminal took nothing for that long (a frozen link, Scroll Lock):
/// the text may be lost then, the rest of the run is not held up.
bool writeAll(int fd, std::string_view text,
              std::optional<std::chrono::milliseconds> terminalIdleLimit);

}  // namespace nozzlefetch::cli
