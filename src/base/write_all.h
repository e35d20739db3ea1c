#pragma once

// The blocking write of a whole text to a descriptor.

#include <string_view>

#include "base/result.h"

namespace nozzlefetch::base {

/// Writes all of `bytes` to `fd`, continuing after short writes and EINTR,
/// so a text reaches the descriptor through as few write(2) calls as the
/// kernel allows (one, for a terminal or a pipe below PIPE_BUF). A descriptor
/// someone else made non-blocking is waited on until it takes more. A
/// negative `fd` discards. The errno of a failed write.
Status writeAll(int fd, std::string_view bytes);

/// writeAll for a signal handler or a child after fork: async-signal-safe;
/// 0, or the errno of the failed write.
int writeAllRaw(int fd, std::string_view bytes) noexcept;

}  // namespace nozzlefetch::base
