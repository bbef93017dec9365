#pragma once

// Storage for large entry maps and the indexes' working storage.

#include <cstddef>
#include <new>
#include <utility>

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

// The same storage for buffers written in place: resize() leaves the new
// elements default-initialised (for bytes: not written at all).
template <typename T> struct InPlaceBlockAllocator : BlockAllocator<T> {
    template <typename U> struct rebind { using other = InPlaceBlockAllocator<U>; };
    InPlaceBlockAllocator() noexcept = default;
    // NOLINTNEXTLINE: rebinding is implicit
    template <typename U> InPlaceBlockAllocator(const InPlaceBlockAllocator<U>&) noexcept {}
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

} // namespace lumbra::detail
