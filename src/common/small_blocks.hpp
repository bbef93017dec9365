#pragma once

// Small blocks that each thread keeps for reuse: for a library that
// allocates and frees a handful of small objects per request (the HTTP/2
// layer's streams, queued frames and header copies), so that a busy worker
// reuses the blocks it freed a moment ago instead of going through the heap.
// A block may be freed on any thread; it joins that thread's spares. Each
// size class keeps a bounded amount, the rest goes back to the heap.

#include <cstddef>

namespace lumbra::small_blocks {

// Null when memory is exhausted. Aligned for any fundamental type.
void* allocate(std::size_t size) noexcept;
void* allocateZeroed(std::size_t count, std::size_t size) noexcept;
// Null `p` allocates; on failure `p` is left as it was and null returned.
void* reallocate(void* p, std::size_t size) noexcept;
void release(void* p) noexcept;

} // namespace lumbra::small_blocks
