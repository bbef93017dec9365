/*
 * Converts through the reentrant _r calls, which fill the caller's own tm.
 */
#include "platform/clock.hpp"

namespace lumbra::platform {

bool utcTime(std::time_t t, std::tm& out) noexcept {
    return ::gmtime_r(&t, &out) != nullptr;
}

bool localTime(std::time_t t, std::tm& out) noexcept {
    return ::localtime_r(&t, &out) != nullptr;
}

} // namespace lumbra::platform
