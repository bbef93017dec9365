#include "platform/process.hpp"

#include <windows.h>

namespace lumbra::platform {

// No /proc to read the ticks from: the process metrics that need them are
// left out.
long clockTicksPerSecond() noexcept {
    return 0;
}

long pageSize() noexcept {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return static_cast<long>(info.dwPageSize);
}

} // namespace lumbra::platform
