#include "common/small_blocks.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumbra {
namespace {

// Blocks keep their bytes when they grow or shrink across size classes and
// into the sizes that come straight from the heap, start zeroed when asked,
// and are aligned for any type.
TEST(SmallBlocks, KeepBytesAcrossSizesAndAlign) {
    const std::size_t kSizes[] = {1, 40, 64, 65, 700, 4096, 8192, 8193, 100000, 33, 0};
    auto* p = static_cast<unsigned char*>(small_blocks::allocate(24));
    ASSERT_NE(p, nullptr);
    for (std::size_t i = 0; i < 24; ++i) {
        p[i] = static_cast<unsigned char>(i + 1);
    }
    std::size_t kept = 24;
    for (std::size_t size : kSizes) {
        SCOPED_TRACE(size);
        auto* q = static_cast<unsigned char*>(small_blocks::reallocate(p, size));
        ASSERT_TRUE(q != nullptr || size == 0);
        if (q == nullptr) {
            break;
        }
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % alignof(std::max_align_t), 0u);
        kept = std::min(kept, size);
        for (std::size_t i = 0; i < kept; ++i) {
            ASSERT_EQ(q[i], static_cast<unsigned char>(i + 1));
        }
        p = q;
    }
    small_blocks::release(p);
    small_blocks::release(nullptr);

    for (std::size_t round = 0; round < 3; ++round) {
        auto* z = static_cast<unsigned char*>(small_blocks::allocateZeroed(30, 10));
        ASSERT_NE(z, nullptr);
        for (std::size_t i = 0; i < 300; ++i) {
            ASSERT_EQ(z[i], 0);
        }
        std::memset(z, 0xAB, 300); // the next round may get this block back
        small_blocks::release(z);
    }
    EXPECT_EQ(small_blocks::allocateZeroed(SIZE_MAX / 2, 4), nullptr);
}

} // namespace
} // namespace lumbra
