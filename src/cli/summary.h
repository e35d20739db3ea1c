#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "downloader/event.h"

namespace nozzlefetch::cli {

/// The six summary lines: counts of found, downloaded, skipped and failed
/// files and the output folder as given.
std::string summaryText(const downloader::Summary& summary);

/// Writes summaryText to `fd` (standard output by default); to a terminal
/// outside a UTF-8 locale with its non-ASCII bytes as \xNN; to a terminal
/// with `terminalIdleLimit` it may be lost (see writeAll).
void printSummary(const downloader::Summary& summary, int fd = 1,
                  std::optional<std::chrono::milliseconds> terminalIdleLimit = std::nullopt);

}  // namespace nozzlefetch::cli
