#pragma once

namespace lumbra::platform {

// The end of start-up: the main thread waits here for the life of the process.
[[noreturn]] void blockForever();

} // namespace lumbra::platform
