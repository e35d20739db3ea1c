#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

/// What stands at a local path (symbolic links followed).
struct LocalFile {
  bool Directory = false;
  uint64_t Size = 0;
  dev_t Device = 0;
  ino_t Inode = 0;
};

/// The file at `path`, or nothing when it cannot be queried (missing included).
std::optional<LocalFile> statLocal(const std::string& path);

/// True when `found` is not a directory and has exactly `size` bytes.
bool sameSize(const std::optional<LocalFile>& found, uint64_t size);

/// True when the file at `path` (symbolic links followed) is not a directory
/// and has exactly `size` bytes; false on any failure.
bool sameSize(const std::string& path, uint64_t size);

/// A file name as a disk that ignores letter case compares it: full Unicode
/// case folding after composition, so "A.gcode" and "a.gcode", or a composed
/// and a decomposed "\u00c4", give one key. Bytes that are not UTF-8 are kept.
std::string caseFoldKey(std::string_view name);

/// The exact names of local folders, for telling a name's own copy from the
/// copy of a name that differs only in case. Each folder is read when first
/// asked about, then kept up to date with what the pass puts there.
class LocalNames {
 public:
  /// Whether `folder` holds an entry named exactly `name`; true when the
  /// folder cannot be read, which tells nothing.
  bool holds(const std::string& folder, const std::string& name);
  /// The pass put `name` into `folder` (a folder made, a download moved into
  /// place).
  void added(const std::string& folder, const std::string& name);

 private:
  struct Folder {
    bool readable = false;
    // Exact names by caseFoldKey.
    std::unordered_map<std::string, std::vector<std::string>> byKey;
  };
  std::unordered_map<std::string, Folder> folders_;
};

/// The name among `before`, names of `folder` listed earlier with `name`'s
/// caseFoldKey, that the disk keeps as one with `name`, whose copy `found`
/// stands at `folder/name`: one of the two is then missing from the folder's
/// names, or both lead to one inode. `ownCopy` tells whether `name` itself is
/// among the folder's names (or the folder cannot be read).
std::optional<std::string> foldedTwin(LocalNames& names, const std::string& folder,
                                      const std::string& name, const LocalFile& found,
                                      const std::vector<std::string>& before, bool& ownCopy);

/// Creates `path` and every missing parent with mode `mode` (minus umask);
/// an existing directory (or a link to one) is accepted.
base::Status makeDirectories(const std::string& path, unsigned mode);

}  // namespace nozzlefetch::downloader
