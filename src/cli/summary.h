#pragma once

#include <string>

#include "downloader/event.h"

namespace nozzlefetch::cli {

/// The six summary lines: counts of found, downloaded, skipped and failed
/// files and the output folder as given.
std::string summaryText(const downloader::Summary& summary);

/// Writes summaryText to `fd` (standard output by default).
void printSummary(const downloader::Summary& summary, int fd = 1);

}  // namespace nozzlefetch::cli
