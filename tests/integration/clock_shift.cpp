// Preloaded into the program by the late clock test: CLOCK_REALTIME moved
// forward by $NOZZLEFETCH_TEST_CLOCK_SHIFT seconds, reported the way the C
// library reports such a time. On a 32-bit target its 32-bit time entry
// point (the one a C++ library built with 32-bit time_t calls) then fails
// with EOVERFLOW, as glibc's does past January 2038.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

namespace {

int64_t shiftOf(clockid_t clock) {
  if (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE) return 0;
  const char* text = getenv("NOZZLEFETCH_TEST_CLOCK_SHIFT");
  return text != nullptr ? strtoll(text, nullptr, 10) : 0;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

#if __SIZEOF_POINTER__ == 4 && defined(__GLIBC__)
// glibc's own 64-bit time entry point, which _TIME_BITS=64 code calls.
struct Timespec64 {
  int64_t tv_sec;
  int32_t tv_nsec;
  int32_t padding;
};

extern "C" int __clock_gettime64(clockid_t clock, Timespec64* now) noexcept;

extern "C" int __clock_gettime64(clockid_t clock, Timespec64* now) noexcept {
  static const auto real = next<int (*)(clockid_t, Timespec64*)>("__clock_gettime64");
  const int rc = real(clock, now);
  if (rc == 0) now->tv_sec += shiftOf(clock);
  return rc;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) noexcept {
  Timespec64 wide{};
  const int rc = __clock_gettime64(clock, &wide);
  if (rc != 0) return rc;
  if (wide.tv_sec > INT32_MAX || wide.tv_sec < INT32_MIN) {
    errno = EOVERFLOW;
    return -1;
  }
  now->tv_sec = static_cast<time_t>(wide.tv_sec);
  now->tv_nsec = wide.tv_nsec;
  return 0;
}
#else
extern "C" int clock_gettime(clockid_t clock, struct timespec* now) noexcept {
  static const auto real = next<int (*)(clockid_t, struct timespec*)>("clock_gettime");
  const int rc = real(clock, now);
  if (rc == 0) now->tv_sec += shiftOf(clock);
  return rc;
}
#endif
