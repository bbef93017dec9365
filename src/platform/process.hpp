#pragma once

// Figures the process metrics are reported in.

namespace lumbra::platform {

// Clock ticks per second of the kernel's process accounting (/proc); 0
// where there is none.
long clockTicksPerSecond() noexcept;

// The memory page size in bytes.
long pageSize() noexcept;

} // namespace lumbra::platform
