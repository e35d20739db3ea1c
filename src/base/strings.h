#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace nozzlefetch::base {

/// printf-style formatting into a std::string; the compiler checks the format.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/// The same over a va_list (for other printf-like wrappers).
std::string vformat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

/// Double-quoted text with backslash escapes for quotes, backslashes and
/// non-printable characters; invalid UTF-8 bytes as \xNN; printable non-ASCII
/// kept as is (the "%q" of the messages).
std::string quote(std::string_view text);

/// Untrusted text (remote names, server replies) made safe for a terminal:
/// C0 controls, DEL and C1 controls as \xNN, invalid UTF-8 bytes as \xNN,
/// bidi controls as <U+XXXX>; printable text unchanged.
std::string visible(std::string_view text);

/// `text` with every byte 0x80–0xFF as \xNN and the rest unchanged: text
/// for a terminal that must get ASCII (base/locale.h).
std::string escapeNonAscii(std::string_view text);

}  // namespace nozzlefetch::base
