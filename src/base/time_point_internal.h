#pragma once

#include <ctime>

#include "base/time_point.h"

namespace nozzlefetch::base {

/// The system-clock instant of a CLOCK_REALTIME reading.
TimePoint::Wall wallFromTimespec(const struct timespec& reading);

}  // namespace nozzlefetch::base
