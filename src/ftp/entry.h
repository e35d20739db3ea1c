#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nozzlefetch::ftp {

enum class EntryKind { File, Folder, Link };

/// "file", "folder" or "link".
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

}  // namespace nozzlefetch::ftp
