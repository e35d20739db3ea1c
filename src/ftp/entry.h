#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nozzlefetch::ftp {

/// Unreadable marks a listing line that could not be read: its Name is
/// the whole line as it came, and nothing else is known of it.
enum class EntryKind { File, Folder, Link, Unreadable };

/// "file", "folder", "link" or "unreadable".
std::string_view kindName(EntryKind kind);

/// One entry of a directory listing.
struct Entry {
  std::string Name;
  EntryKind Kind = EntryKind::File;
  uint64_t Size = 0;
  /// The server's `unique` fact (MLSD): equal for two names of one object.
  /// Empty when the listing gives none.
  std::string Unique;
};

/// What one reading of a directory listing gave.
struct Listing {
  std::vector<Entry> Entries;
  /// The server ended the data with TLS close_notify. Without it, a listing
  /// cut off between two TLS records cannot be told from a whole one.
  bool CloseNotify = false;
};

}  // namespace nozzlefetch::ftp
