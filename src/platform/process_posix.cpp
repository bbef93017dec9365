/*
 * Reads both figures from sysconf, which returns -1 on failure.
 */
#include "platform/process.hpp"

#include <unistd.h>

namespace lumbra::platform {

long clockTicksPerSecond() noexcept {
    return ::sysconf(_SC_CLK_TCK);
}

long pageSize() noexcept {
    return ::sysconf(_SC_PAGESIZE);
}

} // namespace lumbra::platform
