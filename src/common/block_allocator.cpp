/*
 * Serves blocks under 4 MiB from the heap and larger ones from platform mappings; no record of the
 * choice is kept, so freeBlock must be given the byte count allocateBlock got.
 */
#include "common/block_allocator.hpp"

#include "platform/memory.hpp"

#include <cstdint>
#include <new>

namespace lumbra::detail {
namespace {

constexpr std::size_t kHugePage = platform::kBlockAlignment;
constexpr std::size_t kLargeBlock = std::size_t{4} << 20;

std::size_t roundUp(std::size_t bytes) noexcept {
    // The mask needs kHugePage to be a power of two; exact multiples stay unchanged.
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
    void* block = platform::mapBlock(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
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
    // Repeats allocateBlock's rounding, so the length matches what was mapped.
    platform::unmapBlock(p, roundUp(bytes));
}

} // namespace lumbra::detail
