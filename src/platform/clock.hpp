#pragma once

// Clocks and calendar conversions that differ between platforms.

#include <cstdint>
#include <ctime>

#ifndef _WIN32
#include <time.h>
#endif

namespace lumbra::platform {

// A monotonic clock in nanoseconds that costs no system call, with a
// resolution of a few milliseconds (CLOCK_MONOTONIC_COARSE on Linux).
inline std::int64_t coarseMonotonicNanos() noexcept {
    timespec ts{};
#ifdef CLOCK_MONOTONIC_COARSE
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
#else
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// `t` as UTC and as local time, thread-safely; false when it cannot be
// converted.
bool utcTime(std::time_t t, std::tm& out) noexcept;
bool localTime(std::time_t t, std::tm& out) noexcept;

} // namespace lumbra::platform
