#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nozzlefetch::downloader {

/// Lexical cleaning of a slash path: repeated slashes collapse, "." segments
/// go, ".." removes the segment before it (and never climbs above a leading
/// "/"), no trailing slash except the root; an empty result is ".".
std::string cleanSlashPath(std::string_view path);

/// The remote path of entry `name` listed in directory `parent`, or an error
/// for names that are not a single relative segment.
base::Result<std::string> cleanRemoteChild(std::string_view parent, std::string_view name);

/// Where `remotePath` is stored under `outDir` (absolute and clean). Purely
/// lexical: refuses any remote path that could land outside `outDir`, but
/// does not look at what already exists on disk.
base::Result<std::string> localPath(std::string_view outDir, std::string_view remotePath);

/// True when the file at `path` (symbolic links followed) is not a directory
/// and has exactly `size` bytes; false on any failure.
bool sameSize(const std::string& path, uint64_t size);

/// Creates `path` and every missing parent with mode `mode` (minus umask);
/// an existing directory (or a link to one) is accepted.
base::Status makeDirectories(const std::string& path, unsigned mode);

}  // namespace nozzlefetch::downloader
