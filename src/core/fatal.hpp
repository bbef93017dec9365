#pragma once

#include <string_view>

namespace lumbra {

// Start-up only: logs `message` as one line and ends the process.
[[noreturn]] void fatal(std::string_view message, int status = 1);

} // namespace lumbra
