#pragma once

#include <string>

#include "downloader/event.h"

namespace nozzlefetch::cli {

/// The six summary lines: counts of found, downloaded, skipped and failed
/// files and the output folder as given.
std::string summaryText(const downloader::Summary& summary);

/// Writes summaryText to `fd` (standard output by default); to a terminal
/// outside a UTF-8 locale with its non-ASCII bytes as \xNN; to a terminal
/// with `terminalNeverWaits` without waiting for it (see writeAll).
void printSummary(const downloader::Summary& summary, int fd = 1, bool terminalNeverWaits = false);

}  // namespace nozzlefetch::cli
