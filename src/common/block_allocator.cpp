#include "common/block_allocator.hpp"

#include <cstdint>
#include <new>
#include <sys/mman.h>

namespace lumbra::detail {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLargeBlock = std::size_t{4} << 20;

std::size_t roundUp(std::size_t bytes) noexcept {
    return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

} // namespace

bool isLargeBlock(std::size_t bytes) noexcept {
    return bytes >= kLargeBlock;
}

void* allocateBlock(std::size_t bytes) {
    if (!isLargeBlock(bytes)) {
        return ::operator new(bytes);
    }
    const std::size_t size = roundUp(bytes);
    // Map one huge page more than needed and trim, so the block starts on
    // a huge-page boundary.
    void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        throw std::bad_alloc();
    }
    char* const start = static_cast<char*>(raw);
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(start) & (kHugePage - 1);
    const std::size_t lead = misalignment == 0 ? 0 : kHugePage - misalignment;
    if (lead > 0) {
        ::munmap(start, lead);
    }
    char* const block = start + lead;
    ::munmap(block + size, kHugePage - lead);
    // Only advice: without huge pages the block works the same.
    (void)::madvise(block, size, MADV_HUGEPAGE);
    return block;
}

void freeBlock(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) {
        return;
    }
    if (!isLargeBlock(bytes)) {
        ::operator delete(p);
        return;
    }
    ::munmap(p, roundUp(bytes));
}

} // namespace lumbra::detail
