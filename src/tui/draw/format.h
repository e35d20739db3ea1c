#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Short texts for counts, rates and durations on the dashboard. All functions
// are pure and may be called from any thread.
namespace nozzlefetch::tui {

/// max(low, min(value, high)) with IEEE rules: NaN in gives NaN out; when
/// low > high the result is low.
double clampFloat(double value, double low, double high);

/// done / total limited to [0, 1]; 0 when total is 0.
double progress(std::uint64_t done, std::uint64_t total);

/// progress(done, total) × 100 rounded to the nearest integer, halves away
/// from zero (0.5 → 1, 99.5 → 100); 0 when total is 0. Always 0 to 100.
int percent(std::uint64_t done, std::uint64_t total);

/// The same rounding for a fraction already at hand (bars and their labels):
/// clampFloat(fraction, 0, 1) × 100, halves away from zero; NaN gives 0.
int percentOf(double fraction);

/// "%d B" below 1024, else "%.2f %cB" in units of 1024 (K … E), the unit
/// chosen on the integer quotient (1048575 → "1024.00 KB").
std::string formatBytes(std::uint64_t bytes);

/// formatBytes of the rate truncated toward zero, followed by "/s"; "0 B/s"
/// for rates ≤ 0, NaN and ±infinity; rates ≥ 2^64 saturate to 2^64 − 1
/// ("16.00 EB/s").
std::string formatBytesPerSecond(double bytesPerSecond);

/// "hh:mm:ss" of the duration rounded to the nearest second, halves up;
/// negative counts as 0; hours are not limited (100 h → "100:00:00").
/// Total for every int64 value (the largest gives "2562047:47:17").
std::string formatDuration(std::chrono::nanoseconds duration);

/// Time still needed for total − done bytes at `bytesPerSecond`, whole
/// seconds truncated, as formatDuration. "00:00:00" when the rate is ≤ 0 or
/// NaN, total is 0 or done ≥ total; a time beyond the int64 nanosecond range
/// (a rate near zero) saturates to its last whole second, "2562047:47:16".
std::string etaString(std::uint64_t total, std::uint64_t done, double bytesPerSecond);

}  // namespace nozzlefetch::tui
