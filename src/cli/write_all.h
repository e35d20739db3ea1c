#pragma once

#include <string_view>

namespace nozzlefetch::cli {

/// Writes all of `text` to `fd`, continuing after short writes and EINTR, so
/// a text reaches the descriptor through as few write(2) calls as the kernel
/// allows (one, for a terminal or a pipe below PIPE_BUF). A negative `fd`
/// discards. False when a write failed.
bool writeAll(int fd, std::string_view text);

}  // namespace nozzlefetch::cli
