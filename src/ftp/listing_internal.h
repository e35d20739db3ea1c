#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ftp/entry.h"

namespace nozzlefetch::ftp {

/// One MLSD line ("fact=value;fact=value; name", RFC 3659 7.2): type=file is
/// a file, dir/cdir/pdir a folder, OS.unix=symlink (or slink) a link; size=
/// gives the size, unique= the object's identity. Fact names and type values
/// are case-insensitive; the name is everything after the first space, kept
/// whole. Nothing for the other OS types (devices, pipes); an Unreadable
/// entry for a line that cannot be read (no type, a bad size, no name).
std::optional<Entry> parseMlsdLine(std::string_view line);

/// One LIST line in the Unix "ls -l" form or the MS-DOS/Windows form. A link
/// "name -> target" is named without the arrow part. Nothing for "total N"
/// and for devices, sockets and pipes; an Unreadable entry for any other
/// line that cannot be read.
std::optional<Entry> parseListLine(std::string_view line);

/// All entries of a listing's data (lines ended by LF or CRLF), unreadable
/// lines included; blank lines and bare "." and ".." lines carry none.
std::vector<Entry> parseListing(std::string_view data, bool machine_readable);

}  // namespace nozzlefetch::ftp
