#pragma once

// The allocator and the system's pages: large blocks mapped on their own,
// and freed heap memory handed back.

#include <cstddef>

namespace lumbra::platform {

// Once at start-up, before any thread: allocations from `mapThreshold`
// bytes up are mapped on their own, and the heap is trimmed when
// `trimThreshold` bytes are free at its top (glibc; nothing elsewhere).
void tuneAllocator(int mapThreshold, int trimThreshold) noexcept;

// Hands the free pages of every heap back to the system (malloc_trim with
// glibc, _heapmin on Windows).
void returnFreedMemory() noexcept;

// The alignment mapBlock gives: a huge page where the system backs blocks
// with them, else the system's allocation granularity.
inline constexpr std::size_t kBlockAlignment = std::size_t{2} << 20;

// Maps `size` bytes (a multiple of kBlockAlignment) of zeroed memory of
// its own, aligned to kBlockAlignment where the system allows; nullptr
// when there is no memory.
void* mapBlock(std::size_t size) noexcept;
// Unmaps a block from mapBlock of that size.
void unmapBlock(void* block, std::size_t size) noexcept;

} // namespace lumbra::platform
