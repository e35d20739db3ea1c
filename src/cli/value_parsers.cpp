/*
 * Converts option text into 32-bit integers, nanosecond durations and booleans, and reports bad
 * text through the return value. Integers and durations share one pattern: take the sign off,
 * build an unsigned 64-bit magnitude with a check at each step, and apply the sign last. Working
 * unsigned lets the most negative value pass, since its magnitude is one more than the largest
 * positive one. The duration helpers each cut what they have read from the front of a shared
 * string_view, so they must run in the order number, fraction, unit.
 */
#include "cli/value_parsers.h"

#include <array>
#include <cstddef>
#include <limits>
#include <string_view>

namespace nozzlefetch::cli {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII letters folded to lower case; other bytes land outside 'a'..'z'.
unsigned char lower(char c) { return static_cast<unsigned char>(c) | 0x20; }

// Underscores may only separate digits, or follow a base prefix; `text` is
// the number after its sign.
bool underscoresAllowed(std::string_view text) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  bool hex = false;
  // A leading 0 for octal is no prefix here but an ordinary digit, which is why "0_17" passes as
  // well.
  if (text.size() >= 2 && text[0] == '0' &&
      (lower(text[1]) == 'b' || lower(text[1]) == 'o' || lower(text[1]) == 'x')) {
    i = 2;
    // Counting the prefix as a digit is what lets an underscore follow it, as in "0x_1f".
    saw = '0';
    hex = lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore needs a digit or prefix right before it: "_1" fails on the start mark,
      // "1__2" on the second underscore.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "10_", is caught only here, because no later character exposes
  // it.
  return saw != '_';
}

// Strips a base prefix from `digits` and returns the base it announces.
unsigned takeBase(std::string_view& digits) {
  // Reads the first character unchecked, so the caller must rule out empty text.
  if (digits[0] != '0') return 10;
  // A bare "0x" is too short for a prefix and falls through to octal, where the 'x' is then
  // refused as a digit.
  if (digits.size() >= 3) {
    switch (lower(digits[1])) {
      case 'b': digits.remove_prefix(2); return 2;
      case 'o': digits.remove_prefix(2); return 8;
      case 'x': digits.remove_prefix(2); return 16;
      default: break;
    }
  }
  // A lone "0" leaves no digits at all; the caller's loop then does not run and the value stays 0.
  digits.remove_prefix(1);
  return 8;
}

// One more than the largest int64_t, so that the magnitude of the smallest one still fits.
constexpr uint64_t kDurationLimit = uint64_t{1} << 63;

// Consumes leading decimal digits; nullopt when they exceed 2^63.
std::optional<uint64_t> leadingInt(std::string_view& text) {
  uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    // Tested before multiplying: up to this bound, ten times the value plus a digit cannot wrap a
    // uint64_t.
    if (value > kDurationLimit / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > kDurationLimit) return std::nullopt;
  }
  // Without a leading digit the result is 0 and the text is untouched; callers compare sizes to
  // tell that from a real 0.
  text.remove_prefix(i);
  return value;
}

// Consumes the digits of a fraction; once more precision would overflow,
// further digits are consumed but ignored.
void leadingFraction(std::string_view& text, uint64_t& fraction, double& scale) {
  fraction = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    // An ignored digit changes neither fraction nor scale, so their ratio stays right; ".25" gives
    // 25 and 100.
    if (overflow) continue;
    if (fraction > (kDurationLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t next = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
    if (next > kDurationLimit) {
      overflow = true;
      continue;
    }
    fraction = next;
    scale *= 10;
  }
  text.remove_prefix(i);
}

// Nanoseconds per unit; 0 for an unknown unit.
uint64_t unitNanoseconds(std::string_view unit) {
  struct Unit {
    std::string_view name;
    uint64_t nanoseconds;
  };
  static constexpr std::array<Unit, 8> kUnits{{
      {"ns", 1},
      {"us", 1'000},
      {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},  // Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  }};
  for (const Unit& candidate : kUnits) {
    if (candidate.name == unit) return candidate.nanoseconds;
  }
  return 0;
}

// One "<number>[.<fraction>]<unit>" element, in nanoseconds (at most 2^63).
std::optional<uint64_t> takeDurationElement(std::string_view& text) {
  // Needs non-empty text, which the loop in parseDuration ensures.
  if (text[0] != '.' && !isDigit(text[0])) return std::nullopt;
  const std::size_t before = text.size();
  const std::optional<uint64_t> whole = leadingInt(text);
  if (!whole) return std::nullopt;
  const bool digitsBeforePoint = text.size() != before;

  uint64_t fraction = 0;
  double scale = 1;
  bool digitsAfterPoint = false;
  if (!text.empty() && text[0] == '.') {
    text.remove_prefix(1);
    const std::size_t afterPoint = text.size();
    leadingFraction(text, fraction, scale);
    digitsAfterPoint = text.size() != afterPoint;
  }
  // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
  if (!digitsBeforePoint && !digitsAfterPoint) return std::nullopt;

  std::size_t unitLength = 0;
  // The unit runs up to the next digit or point, which splits "1h30m" into two elements; in "1h
  // 30m" the unit becomes "h " and is unknown.
  while (unitLength < text.size() && text[unitLength] != '.' && !isDigit(text[unitLength])) {
    ++unitLength;
  }
  const uint64_t unit = unitNanoseconds(text.substr(0, unitLength));
  // Has to come before the division by unit below.
  if (unit == 0) return std::nullopt;
  text.remove_prefix(unitLength);

  if (*whole > kDurationLimit / unit) return std::nullopt;
  uint64_t value = *whole * unit;
  // For "1.5h" the whole part gives 3,600,000,000,000 and the fraction 5 * (3,600,000,000,000 /
  // 10), together 5,400,000,000,000. The cast drops anything below a nanosecond.
  if (fraction > 0) {
    // Doubles keep fractions of an hour exact to the nanosecond.
    value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                   (static_cast<double>(unit) / scale));
    if (value > kDurationLimit) return std::nullopt;
  }
  return value;
}

}  // namespace

const char* valueErrorText(ValueError error) {
  return error == ValueError::kRange ? "value out of range" : "parse error";
}

std::variant<int32_t, ValueError> parseInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return ValueError::kSyntax;

  // A copy, because the underscore check further down needs the text with its prefix.
  std::string_view digits = text;
  const unsigned base = takeBase(digits);
  constexpr uint64_t kCap = uint64_t{1} << 31;
  uint64_t magnitude = 0;
  bool overflow = false;
  bool underscores = false;
  for (const char c : digits) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned digit = 0;
    if (isDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters map to 10 up to 35 whatever the base; the comparison with base then refuses those
      // that do not belong, such as 'b' (11) in a decimal number.
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return ValueError::kSyntax;
    }
    if (digit >= base) return ValueError::kSyntax;
    // Keep scanning after an overflow: malformed text is a syntax error.
    if (!overflow) {
      // Cannot wrap: the magnitude is at most 2^31 here and the base at most 16.
      magnitude = magnitude * base + digit;
      overflow = magnitude > kCap;
    }
  }
  if (underscores && !underscoresAllowed(text)) return ValueError::kSyntax;

  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is out of
  // range.
  const uint64_t limit = negative ? kCap : kCap - 1;
  if (overflow || magnitude > limit) return ValueError::kRange;
  // Widened first, because 2^31 has no int32_t value that could be negated.
  const auto value = static_cast<int64_t>(magnitude);
  return static_cast<int32_t>(negative ? -value : value);
}

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Only a lone 0, with or without a sign, may go without a unit; "00" is refused.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!text.empty()) {
    const std::optional<uint64_t> element = takeDurationElement(text);
    // Compared by subtraction, so the total never passes 2^63.
    if (!element || *element > kDurationLimit - total) return std::nullopt;
    total += *element;
  }
  if (negative) {
    // 2^63 does not fit int64_t, so this one value cannot be made by negating and is returned
    // directly.
    if (total == kDurationLimit) {
      return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
    }
    return std::chrono::nanoseconds(-static_cast<int64_t>(total));
  }
  if (total == kDurationLimit) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::optional<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace nozzlefetch::cli
