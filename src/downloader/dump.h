#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "downloader/event.h"
#include "downloader/ftp_client.h"

namespace nozzlefetch::downloader {

/// The outcome of one pass: its totals, and an error only when the pass as
/// a whole failed (output folder unusable, root unlistable, cancellation).
struct DumpResult {
  downloader::Summary Summary;
  std::optional<base::Error> Err;
};

/// Mirrors the remote tree of `client` into `outDir` (relative or absolute):
/// walks it from "/", recreating every directory, then downloads the planned
/// files one by one. Holds an exclusive lock on `outDir` for the whole pass;
/// when another run holds it, fails at once without touching anything. `logger` and `events` may be null; the engine never
/// waits on `events` (a full queue drops). Runs on the caller's thread; a
/// stop request is honoured between operations, never inside one.
DumpResult DumpWithOptions(std::stop_token ctx, FTPClient& client, const std::string& outDir,
                           base::Logger* logger, EventQueue* events);

/// DumpWithOptions without events.
DumpResult Dump(std::stop_token ctx, FTPClient& client, const std::string& outDir,
                base::Logger* logger);

}  // namespace nozzlefetch::downloader
