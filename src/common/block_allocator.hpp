#pragma once

// Storage for large entry maps and the indexes' working storage.

#include <cstddef>

namespace lumbra::detail {

// Storage for large entry maps. Blocks of several MiB come straight from the
// OS, aligned and marked for huge pages where the system offers them, so
// indexing a million names costs a few dozen page faults instead of tens of
// thousands; smaller blocks come from the usual heap.
void* allocateBlock(std::size_t bytes);
void freeBlock(void* p, std::size_t bytes) noexcept;
bool isLargeBlock(std::size_t bytes) noexcept;

template <typename T> struct BlockAllocator {
    using value_type = T;
    BlockAllocator() noexcept = default;
    template <typename U>
    BlockAllocator(const BlockAllocator<U>&) noexcept {} // NOLINT: rebinding is implicit
    T* allocate(std::size_t n) { return static_cast<T*>(allocateBlock(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { freeBlock(p, n * sizeof(T)); }
    friend bool operator==(const BlockAllocator&, const BlockAllocator&) noexcept { return true; }
};

} // namespace lumbra::detail
