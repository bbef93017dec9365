/*
 * Logs a finished exchange's line, then clears it so repeat calls log nothing.
 */
#include "http/exchange.hpp"

#include "common/log.hpp"

namespace lumbra::http {

void Exchange::writeLogLine() noexcept {
    if (!finishLine_.empty()) {
        log::line(finishLine_);
        finishLine_.clear();
    }
}

} // namespace lumbra::http
