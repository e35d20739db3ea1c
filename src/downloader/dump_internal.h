#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "downloader/event.h"
#include "downloader/ftp_client.h"
#include "downloader/paths.h"
#include "ftp/entry.h"

namespace nozzlefetch::downloader {

/// One planned download.
struct remoteFile {
  std::string Path;
  uint64_t Size = 0;
  /// Name of its temporary file beside the target; empty for "NAME.part".
  std::string PartName;
  /// The foldedNames of its folder's listing, shared by the folder's files.
  std::shared_ptr<const std::vector<std::string>> ListedKeys;
  /// Whether another file of its folder differs from it in letter case only
  /// (same caseFoldKey), and those of them listed before it.
  bool FoldCheck = false;
  std::vector<std::string> FoldedBefore;
};

/// Folders below this many levels under "/" are not walked: a server that
/// shows a link to a parent as a folder would otherwise be walked until path
/// names overflow. Far deeper than any printer's store.
inline constexpr int kMaxFolderDepth = 32;

/// A folder above on the walk's path, as its listing showed it. Both
/// pointers lead into that folder's own `scan`, which outlives the walk below.
struct listedFolder {
  uint64_t Fingerprint = 0;
  const std::vector<ftp::Entry>* Entries = nullptr;
  const std::string* Path = nullptr;
};

/// Where a walked folder sits: its depth below "/" (0 for the root), the
/// `unique` facts the server gave for it and for the folders above it, and
/// the listings of the folders above it.
struct walkLineage {
  int Depth = 0;
  std::string Self;
  std::vector<std::string> Above;
  std::vector<listedFolder> Listed;
};

/// Walks remote directory `dir` depth-first in listing order: recreates each
/// folder under `outDir` (whose names hold at most `nameMax` bytes) before
/// listing it and appends each file to `plan`.
/// Only an unlistable root (depth 0) and a cancellation end the walk. A
/// folder the server names as one of its own ancestors is skipped; one that
/// lists exactly what a folder above it lists (names, kinds and sizes, in any
/// order), or that lies deeper than kMaxFolderDepth, fails. A listing is
/// taken only when whole as far as its own readings tell (readListing).
/// `localNames` is the pass's view of local folders' names, shared with its
/// downloads.
base::Status scan(std::stop_token ctx, FTPClient& client, const std::string& dir,
                  const std::string& outDir, std::size_t nameMax, base::Logger& logger,
                  Summary& summary, std::vector<remoteFile>& plan, EventQueue* events,
                  LocalNames& localNames, walkLineage lineage);

/// An event of `kind` stamped now, carrying the counts and byte totals of `summary`.
Event snapshot(std::string_view kind, const Summary& summary, std::string message,
               std::string path);

/// Offers `event` to `events` without waiting; dropped when full or null.
void emit(EventQueue* events, Event event);

/// For each entry of a listing, the names of the entries of `kind` (files,
/// or folders) listed before it with the same caseFoldKey, and whether any
/// entry of that kind at all shares its key. Empty when no two share a key,
/// the case of nearly every folder.
struct foldGroups {
  std::vector<std::vector<std::string>> Before;
  std::vector<bool> Shared;
};
foldGroups caseFoldGroups(const std::vector<ftp::Entry>& entries,
                          ftp::EntryKind kind = ftp::EntryKind::File);

/// The caseFoldKey of every name a listing holds, sorted.
std::vector<std::string> foldedNames(const std::vector<ftp::Entry>& entries);

/// The temporary file's name for entry `name`, given the foldedNames of its
/// directory's listing and the local limit on a name's bytes: "NAME.part", or
/// "NAME.part.N" with the smallest N whose name neither is nor folds to a
/// listed name, so no listed file is ever overwritten locally, not even on a
/// disk that ignores letter case. Where that would exceed `nameMax`, NAME is
/// cut short (at a character boundary) to fit. Empty for "NAME.part".
std::string partNameFor(std::string_view name, const std::vector<std::string>& listedKeys,
                        std::size_t nameMax);

/// The first such name from "NAME.part.`n`" on ("NAME.part" for 0), in
/// full; `n` is moved to the one taken.
std::string partCandidate(std::string_view name, const std::vector<std::string>& listedKeys,
                          std::size_t nameMax, unsigned& n);

}  // namespace nozzlefetch::downloader
