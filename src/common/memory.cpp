#include "common/memory.hpp"

#include "platform/memory.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumbra::memory {
namespace {

constexpr int kMmapThreshold = 128 * 1024;
constexpr int kTrimThreshold = 1024 * 1024;
// The releasing thread rests this long after each round.
constexpr auto kReleasePause = std::chrono::milliseconds(200);

struct Releaser {
    std::mutex mutex;
    std::condition_variable wake;
    bool wanted = false;
};

// Never destroyed: the releasing thread may still be waiting at exit.
Releaser& releaser() {
    static Releaser* r = new Releaser;
    return *r;
}

[[noreturn]] void releaseLoop() {
    Releaser& r = releaser();
    for (;;) {
        {
            std::unique_lock lock(r.mutex);
            r.wake.wait(lock, [&r] { return r.wanted; });
            r.wanted = false;
        }
        platform::returnFreedMemory();
        std::this_thread::sleep_for(kReleasePause);
    }
}

} // namespace

void tuneAllocator() noexcept {
    platform::tuneAllocator(kMmapThreshold, kTrimThreshold);
}

void releaseFreedMemory() noexcept {
    static std::once_flag started;
    try {
        std::call_once(started, [] { std::thread(releaseLoop).detach(); });
        Releaser& r = releaser();
        {
            std::lock_guard lock(r.mutex);
            r.wanted = true;
        }
        r.wake.notify_one();
    } catch (...) {
        // No thread: the memory stays with the allocator.
    }
}

} // namespace lumbra::memory
