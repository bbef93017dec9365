#pragma once

// Fixed-size buffers that each worker thread keeps between turns. A
// connection takes one while it has bytes to send and gives it back once
// they are out: busy connections allocate nothing per turn, idle ones hold
// no buffer, and the buffer a thread hands out next is the one it used
// last, still warm in its caches. Connections stay on one thread, so the
// pools need no locking.

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace lumbra::http {

template <std::size_t Size, std::size_t Keep> class ThreadBufferPool {
public:
    static constexpr std::size_t kSize = Size;

    // Null when memory is exhausted.
    static std::unique_ptr<std::byte[]> take() noexcept {
        auto& s = spares();
        if (!s.empty()) {
            auto b = std::move(s.back());
            s.pop_back();
            return b;
        }
        return std::unique_ptr<std::byte[]>(new (std::nothrow) std::byte[Size]);
    }

    // A buffer that goes back to the pool when it is released.
    struct GiveBack {
        void operator()(std::byte* b) const noexcept { give(std::unique_ptr<std::byte[]>(b)); }
    };
    using Lease = std::unique_ptr<std::byte[], GiveBack>;
    static Lease lease() noexcept { return Lease(take().release()); }

    static void give(std::unique_ptr<std::byte[]> b) noexcept {
        auto& s = spares();
        if (b && s.size() < Keep) {
            try {
                s.push_back(std::move(b));
            } catch (...) {
                // Not kept: freed on the way out.
            }
        }
    }

private:
    static std::vector<std::unique_ptr<std::byte[]>>& spares() noexcept {
        thread_local std::vector<std::unique_ptr<std::byte[]>> s;
        return s;
    }
};

} // namespace lumbra::http
