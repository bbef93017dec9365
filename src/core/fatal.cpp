/*
 * Logs a message and ends the process, flushing first since std::_Exit runs no destructors.
 */
#include "core/fatal.hpp"

#include "common/log.hpp"

#include <cstdlib>

namespace lumbra {

void fatal(std::string_view message, int status) {
    log::line(message);
    log::flush(log::kExitFlushWait);
    std::_Exit(status);
}

} // namespace lumbra
