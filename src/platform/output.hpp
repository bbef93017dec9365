#pragma once

// Writing log bytes to a descriptor (standard error unless told otherwise),
// straight to the system: nothing is buffered in between, so every line is
// out as soon as it is written.

#include <cstddef>

namespace lumbra::platform {

inline constexpr int kStandardError = 2;

// Writes all of [p, p + n) to `fd`, retrying interrupted calls. With
// `waitWhenFull`, a descriptor left non-blocking by whoever started us is
// waited for; without, its bytes are lost, as on any other failure (the
// reader closed the pipe, the descriptor is gone).
void writeAll(int fd, const char* p, std::size_t n, bool waitWhenFull) noexcept;

} // namespace lumbra::platform
