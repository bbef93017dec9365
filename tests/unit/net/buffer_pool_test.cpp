// The per-thread buffer pool: the buffer given back last is the one handed
// out next (still warm), at most Keep are kept, and each thread has its own.

#include "net/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lumbra::http {
namespace {

using Pool = ThreadBufferPool<64, 2>;

TEST(ThreadBufferPool, ReusesTheLastBufferKeepsAFewAndStaysPerThread) {
    auto a = Pool::take();
    auto b = Pool::take();
    auto c = Pool::take();
    ASSERT_TRUE(a && b && c);
    std::byte* const pa = a.get();
    std::byte* const pb = b.get();
    Pool::give(std::move(a));
    Pool::give(std::move(b));
    Pool::give(std::move(c)); // beyond Keep: freed, not kept
    Pool::give(nullptr);

    auto x = Pool::take();
    auto y = Pool::take();
    EXPECT_EQ(x.get(), pb);
    EXPECT_EQ(y.get(), pa);

    Pool::give(std::move(x));
    std::byte* seen = nullptr;
    std::thread([&] {
        auto t = Pool::take(); // this thread's own pool is empty
        seen = t.get();
    }).join();
    EXPECT_NE(seen, pb);
    EXPECT_EQ(Pool::take().get(), pb);

    std::byte* leased = nullptr;
    {
        const Pool::Lease l = Pool::lease();
        leased = l.get();
    } // back in the pool here
    EXPECT_EQ(Pool::take().get(), leased);
}

} // namespace
} // namespace lumbra::http
