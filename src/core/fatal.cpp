#include "core/fatal.hpp"

#include "common/log.hpp"

#include <cstdlib>

namespace lumbra {

void fatal(std::string_view message, int status) {
    log::line(message);
    std::_Exit(status);
}

} // namespace lumbra
