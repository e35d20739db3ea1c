#pragma once

#include <string_view>

// The character set of the user's locale, which says what a terminal can
// show: outside UTF-8 (LANG=C, POSIX, Latin-1) only ASCII is safe, since an
// 8-bit terminal takes the bytes 0x80–0x9F as C1 controls.
namespace nozzlefetch::base {

/// Whether the character set of the locale that the environment names for
/// character types (LC_ALL, else LC_CTYPE, else LANG; "C" when none) is
/// UTF-8. A locale the system does not have counts as UTF-8 when its name
/// says so (a name forwarded over SSH from a UTF-8 terminal), else as "C".
/// Reads the environment on every call.
bool readLocaleIsUtf8();

/// readLocaleIsUtf8 as read on the first call, for the rest of the process.
bool localeIsUtf8();

/// Whether text written to `fd` must be ASCII: `fd` is a terminal and the
/// locale's character set is not UTF-8.
bool isAsciiTerminal(int fd);

/// Whether a character set or locale name names UTF-8 ("UTF-8", "utf8",
/// "en_US.UTF-8"), in any case.
bool namesUtf8(std::string_view name);

}  // namespace nozzlefetch::base
