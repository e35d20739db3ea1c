#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "downloader/event.h"
#include "downloader/ftp_client.h"

namespace nozzlefetch::downloader {

/// One planned download.
struct remoteFile {
  std::string Path;
  uint64_t Size = 0;
  /// Suffix of its temporary file; ".part" unless that name is taken by an
  /// entry of the same remote directory.
  std::string PartSuffix;
};

/// Walks remote directory `dir` depth-first in listing order: recreates each
/// folder under `outDir` before listing it and appends each file to `plan`.
/// Only an unlistable root (when `root`) and a cancellation end the walk.
base::Status scan(std::stop_token ctx, FTPClient& client, const std::string& dir,
                  const std::string& outDir, base::Logger& logger, Summary& summary,
                  std::vector<remoteFile>& plan, EventQueue* events, bool root);

/// An event of `kind` stamped now, carrying the counts and byte totals of `summary`.
Event snapshot(std::string_view kind, const Summary& summary, std::string message,
               std::string path);

/// Offers `event` to `events` without waiting; dropped when full or null.
void emit(EventQueue* events, Event event);

/// The temporary-file suffix for entry `name`, given every name its directory
/// lists (sorted): ".part", or ".part.N" with the smallest N whose name is
/// not listed, so a listed "NAME.part" is never overwritten locally.
std::string partSuffixFor(std::string_view name, const std::vector<std::string_view>& listed);

}  // namespace nozzlefetch::downloader
