#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace nozzlefetch::cli {

/// Why an option value was rejected.
enum class ValueError { kSyntax, kRange };

/// "parse error" or "value out of range", as the option messages print it.
const char* valueErrorText(ValueError error);

/// A signed 32-bit integer: optional sign, then decimal, 0x/0o/0b (either
/// case) or a leading 0 for octal; underscores only between digits or right
/// after a base prefix. Malformed text is kSyntax even if its digits overflow;
/// well-formed text beyond the 32-bit range is kRange.
std::variant<int32_t, ValueError> parseInt32(std::string_view text);

/// A duration: optional sign, then one or more decimal numbers, each with an
/// optional fraction and a unit (ns, us, µs, μs, ms, s, m, h), or a lone 0.
/// nullopt for anything else, including totals beyond int64 nanoseconds.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

/// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
std::optional<bool> parseBool(std::string_view text);

}  // namespace nozzlefetch::cli
