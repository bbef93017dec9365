#include "platform/memory.hpp"

#include <cstdint>
#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lumbra::platform {

void tuneAllocator(int mapThreshold, int trimThreshold) noexcept {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, mapThreshold);
    mallopt(M_TRIM_THRESHOLD, trimThreshold);
#else
    (void)mapThreshold;
    (void)trimThreshold;
#endif
}

void returnFreedMemory() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void* mapBlock(std::size_t size) noexcept {
    // Map one huge page more than needed and trim, so the block starts on
    // a huge-page boundary.
    void* raw = ::mmap(nullptr, size + kBlockAlignment, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    char* const start = static_cast<char*>(raw);
    const std::size_t misalignment =
        reinterpret_cast<std::uintptr_t>(start) & (kBlockAlignment - 1);
    const std::size_t lead = misalignment == 0 ? 0 : kBlockAlignment - misalignment;
    if (lead > 0) {
        ::munmap(start, lead);
    }
    char* const block = start + lead;
    ::munmap(block + size, kBlockAlignment - lead);
    // Only advice: without huge pages the block works the same.
    (void)::madvise(block, size, MADV_HUGEPAGE);
    return block;
}

void unmapBlock(void* block, std::size_t size) noexcept {
    ::munmap(block, size);
}

} // namespace lumbra::platform
