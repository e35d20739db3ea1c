#include "tui/draw/format.h"

#include <cmath>
#include <limits>

#include "base/strings.h"

namespace nozzlefetch::tui {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// 2^64 as a double: every double at or above it is outside the uint64 range.
constexpr double kTwoTo64 = 18446744073709551616.0;
// The most whole seconds whose nanosecond count still fits int64.
constexpr double kMaxWholeSeconds =
    static_cast<double>(std::numeric_limits<std::int64_t>::max() / kNanosPerSecond);

}  // namespace

double clampFloat(double value, double low, double high) {
  if (std::isnan(value) || std::isnan(low) || std::isnan(high)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const double upper = value < high ? value : high;
  return low > upper ? low : upper;
}

double progress(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  return clampFloat(static_cast<double>(done) / static_cast<double>(total), 0, 1);
}

int percentOf(double fraction) {
  const double clamped = clampFloat(fraction, 0, 1);
  if (std::isnan(clamped)) return 0;
  // std::round rounds halves away from zero.
  return static_cast<int>(std::round(clamped * 100));
}

int percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  return percentOf(progress(done, total));
}

std::string formatBytes(std::uint64_t bytes) {
  if (bytes < 1024) {
    return base::format("%llu B", static_cast<unsigned long long>(bytes));
  }
  std::uint64_t divisor = 1024;
  int unit = 0;
  for (std::uint64_t value = bytes / 1024; value >= 1024; value /= 1024) {
    divisor *= 1024;
    ++unit;
  }
  return base::format("%.2f %cB", static_cast<double>(bytes) / static_cast<double>(divisor),
                      "KMGTPE"[unit]);
}

std::string formatBytesPerSecond(double bytesPerSecond) {
  if (!(bytesPerSecond > 0) || std::isinf(bytesPerSecond)) return "0 B/s";
  // Converting a double at or above 2^64 is undefined; such rates saturate.
  const std::uint64_t rate = bytesPerSecond >= kTwoTo64
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : static_cast<std::uint64_t>(bytesPerSecond);
  return formatBytes(rate) + "/s";
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t nanos = duration.count() < 0 ? 0 : duration.count();
  // Rounds without adding half a second first, which could overflow near the maximum.
  std::int64_t seconds = nanos / kNanosPerSecond;
  if (nanos % kNanosPerSecond >= kNanosPerSecond / 2) ++seconds;
  return base::format("%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds % 3600 / 60),
                      static_cast<long long>(seconds % 60));
}

std::string etaString(std::uint64_t total, std::uint64_t done, double bytesPerSecond) {
  if (!(bytesPerSecond > 0) || total == 0 || done >= total) return "00:00:00";
  double seconds = std::trunc(static_cast<double>(total - done) / bytesPerSecond);
  if (seconds > kMaxWholeSeconds) seconds = kMaxWholeSeconds;
  return formatDuration(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

}  // namespace nozzlefetch::tui
