#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ftp/entry.h"

namespace nozzlefetch::ftp {

/// One MLSD line ("fact=value;fact=value; name", RFC 3659 7.2): type=file is
/// a file, dir/cdir/pdir a folder, OS.unix=symlink (or slink) a link; size=
/// gives the size, unique= the object's identity. Fact names and type values are case-insensitive; the name
/// is everything after the first space, kept whole. Nothing for other kinds
/// and for lines that cannot be read.
std::optional<Entry> parseMlsdLine(std::string_view line);

/// One LIST line in the Unix "ls -l" form or the MS-DOS/Windows form. A link
/// "name -> target" is named without the arrow part. Nothing for "total N",
/// devices, sockets, pipes and lines that cannot be read.
std::optional<Entry> parseListLine(std::string_view line);

/// All entries of a listing's data (lines ended by LF or CRLF); lines that
/// cannot be read are passed over.
std::vector<Entry> parseListing(std::string_view data, bool machine_readable);

}  // namespace nozzlefetch::ftp
