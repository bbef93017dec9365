#include "platform/clock.hpp"

namespace lumbra::platform {

// The C runtime's _s forms take their arguments the other way round.

bool utcTime(std::time_t t, std::tm& out) noexcept {
    return ::gmtime_s(&out, &t) == 0;
}

bool localTime(std::time_t t, std::tm& out) noexcept {
    return ::localtime_s(&out, &t) == 0;
}

} // namespace lumbra::platform
