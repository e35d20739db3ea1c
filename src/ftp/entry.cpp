/*
 * Names entry kinds through string literals, so the returned views never dangle.
 */
#include "ftp/entry.h"

namespace nozzlefetch::ftp {

std::string_view kindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::File: return "file";
    case EntryKind::Folder: return "folder";
    case EntryKind::Link: return "link";
    case EntryKind::Unreadable: return "unreadable";
  }
  // Only a value outside the enumerators gets here.
  return "file";
}

}  // namespace nozzlefetch::ftp
