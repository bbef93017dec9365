#include "net/pacing.hpp"

#include "common/metrics.hpp"

#include <algorithm>
#include <chrono>

namespace lumbra::http {
namespace {

std::atomic<std::uint64_t> gTotalRate{0};
std::atomic<std::int64_t> gTotalNext{0}; // steady ns at which the next byte of all is due

std::int64_t nowNs() noexcept {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t spanNs(std::uint64_t bytes, std::uint64_t rate) noexcept {
    return static_cast<std::int64_t>(static_cast<double>(bytes) * 1e9 / static_cast<double>(rate));
}

} // namespace

void setTotalDownloadRate(std::uint64_t bytesPerSecond) noexcept {
    gTotalRate.store(bytesPerSecond, std::memory_order_relaxed);
}

bool Pacer::start(std::uint64_t rate, bool shared) noexcept {
    rate_ = rate;
    booked_ = false;
    shared_ = shared;
    active_ = rate != 0 || (shared && gTotalRate.load(std::memory_order_relaxed) != 0);
    if (active_ && rate != 0) {
        next_ = nowNs() - spanNs(kPaceBurst, rate);
    }
    return active_;
}

std::size_t Pacer::allowance(std::size_t want, std::int64_t& waitNs) noexcept {
    const std::int64_t now = nowNs();
    if (rate_ != 0 && next_ > now) {
        waitNs = next_ - now;
        return 0;
    }
    want = std::min(want, kPaceChunk);
    const std::uint64_t total = shared_ ? gTotalRate.load(std::memory_order_relaxed) : 0;
    if (total == 0 || booked_) {
        booked_ = false; // the booked time has come
        return want;
    }
    // Book the chunk on the shared clock: it goes when its turn comes.
    const std::int64_t floor = now - spanNs(kPaceBurst, total);
    std::int64_t due = gTotalNext.load(std::memory_order_relaxed);
    std::int64_t start = 0;
    do {
        start = std::max(due, floor);
    } while (!gTotalNext.compare_exchange_weak(due, start + spanNs(kPaceChunk, total),
                                               std::memory_order_relaxed));
    if (start <= now) {
        return want;
    }
    booked_ = true;
    waitNs = start - now;
    return 0;
}

void Pacer::sent(std::size_t n) noexcept {
    if (n == 0) {
        return;
    }
    if (shared_) {
        metrics::countPacedBytes(n);
    }
    const std::int64_t now = nowNs();
    if (rate_ != 0) {
        // A body that stalled (a slow reader) earns no more than the burst.
        next_ = std::max(next_, now - spanNs(kPaceBurst, rate_)) + spanNs(n, rate_);
    }
}

} // namespace lumbra::http
