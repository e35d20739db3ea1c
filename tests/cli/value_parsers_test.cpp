/*
 * Pins down what the parsers for integers, durations and booleans accept, with tables of input
 * text and expected result. parseInt32 gives a number or a ValueError that tells bad syntax from a
 * number out of range, while parseDuration and parseBool answer nullopt for whatever they refuse.
 * Many rows sit just inside or just outside a limit, or put a sign, a separator or a space where
 * it does not belong. The text of the row is traced, so a failure shows the input at fault.
 */
#include "cli/value_parsers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace nozzlefetch::cli {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// One comparison of the variant checks both which kind of result came back and its value.
struct IntCase {
  std::string_view text;
  std::variant<int32_t, ValueError> expected;
};

TEST(ParseInt32, Grammar) {
  // The rows for 990 write one number in several bases: 0x3de is 3*256 + 13*16 + 14, and 01736 is
  // 512 + 7*64 + 3*8 + 6. An underscore may stand between digits or right after a base prefix, so
  // 0x_3de passes while 1__0, 1_ and -_1 do not. The negative side reaches one further:
  // -0x80000000 fits, 0x80000000 is out of range.
  const IntCase cases[] = {
      {"990", 990},
      {"+990", 990},
      {"-990", -990},
      {"0", 0},
      {"-0", 0},
      {"0x3de", 990},
      {"0X3DE", 990},
      {"0o1736", 990},
      {"0O1736", 990},
      {"0b1111011110", 990},
      {"0B1111011110", 990},
      {"01736", 990},  // a leading 0 means octal
      {"-0x3de", -990},
      {"1_000", 1000},
      {"0x_3de", 990},  // after a base prefix
      {"0_1736", 990},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"0x7fffffff", 2147483647},
      {"-0x80000000", INT32_MIN},
      {"0b1111111111111111111111111111111", 2147483647},
      {"2147483648", ValueError::kRange},
      {"-2147483649", ValueError::kRange},
      {"0x80000000", ValueError::kRange},
      {"4294967296", ValueError::kRange},
      {"99999999999999999999999", ValueError::kRange},
      {"1_000_000_000_000", ValueError::kRange},
      {"", ValueError::kSyntax},
      {"+", ValueError::kSyntax},
      {"-", ValueError::kSyntax},
      {"abc", ValueError::kSyntax},
      {"0x", ValueError::kSyntax},
      {"0b2", ValueError::kSyntax},
      {"0o8", ValueError::kSyntax},
      {"08", ValueError::kSyntax},
      {"0x1g", ValueError::kSyntax},
      {"1e3", ValueError::kSyntax},
      {"+-1", ValueError::kSyntax},
      {"--1", ValueError::kSyntax},
      {" 1", ValueError::kSyntax},
      {"1 ", ValueError::kSyntax},
      {"_1", ValueError::kSyntax},
      {"1_", ValueError::kSyntax},
      {"1__0", ValueError::kSyntax},
      {"0x_", ValueError::kSyntax},
      {"-_1", ValueError::kSyntax},
      // Malformed stays a syntax error even when the digits overflow first.
      {"99999999999x", ValueError::kSyntax},
      {"_99999999999", ValueError::kSyntax},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseInt32(c.text), c.expected);
  }
}

TEST(ParseInt32, ErrorTexts) {
  // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(valueErrorText(ValueError::kSyntax), "parse error");
  EXPECT_STREQ(valueErrorText(ValueError::kRange), "value out of range");
}

// nullopt stands for malformed text and for overflow alike. The coarser chrono units used in the
// rows convert to nanoseconds without loss, so the comparison is exact.
struct DurationCase {
  std::string_view text;
  std::optional<nanoseconds> expected;
};

TEST(ParseDuration, Grammar) {
  // Parts add up in any order, and one leading sign covers the whole text, so "1h-2m" is refused.
  // A number needs a unit, save for a single 0: "00" fails. The limit is 2^63 - 1 nanoseconds,
  // about 2562047.8 hours, so 2562047h fits and 2562048h does not.
  const DurationCase cases[] = {
      {"0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"30s", seconds(30)},
      {"1m30s", seconds(90)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.25m", seconds(75)},
      {"0.000000001s", nanoseconds(1)},
      {"1ns", nanoseconds(1)},
      {"1us", microseconds(1)},
      {"1\u00b5s", microseconds(1)},  // micro sign
      {"1\u03bcs", microseconds(1)},  // Greek mu
      {"1ms", milliseconds(1)},
      {"-1.5h", -minutes(90)},
      {"+5m", minutes(5)},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"3s1h", hours(1) + seconds(3)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"2562047h", hours(2562047)},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"1", std::nullopt},
      {"5", std::nullopt},
      {"00", std::nullopt},
      {"1x", std::nullopt},
      {"1S", std::nullopt},
      {"1sec", std::nullopt},
      {"--1s", std::nullopt},
      {"1h-2m", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {".s", std::nullopt},
      {"1.5", std::nullopt},
      {" 1s", std::nullopt},
      {"1s ", std::nullopt},
      {"1e3s", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"-9223372036854775809ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"99999999999999999999s", std::nullopt},
      {"9223372036854775807ns1ns", std::nullopt},
      // Two halves of 2^63 must not wrap around to a small total.
      {"9223372036854775808ns9223372036854775808ns", std::nullopt},
  };
  for (const DurationCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDuration(c.text), c.expected);
  }
}

TEST(ParseBool, Words) {
  // Words pass in lower case, capitalised or all upper case; a mixture such as "tRUE" is refused.
  // Since nullopt differs from false, refused text cannot pass for a switch turned off.
  const struct {
    std::string_view text;
    std::optional<bool> expected;
  } cases[] = {
      {"1", true},     {"t", true},      {"T", true},         {"TRUE", true},
      {"true", true},  {"True", true},   {"0", false},        {"f", false},
      {"F", false},    {"FALSE", false}, {"false", false},    {"False", false},
      {"", std::nullopt},     {"yes", std::nullopt},  {"on", std::nullopt},
      {"tRUE", std::nullopt}, {"2", std::nullopt},    {" true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseBool(c.text), c.expected);
  }
}

}  // namespace
}  // namespace nozzlefetch::cli
