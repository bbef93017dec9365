#pragma once

// Lets one caller through per interval, across threads and without a lock:
// for work or log lines that must not happen more often than that however
// many requests ask (re-reading a file's status, an error line under load).

#include "platform/clock.hpp"

#include <atomic>
#include <cstdint>

namespace lumbra {

class IntervalGate {
public:
    explicit constexpr IntervalGate(std::int64_t intervalNs) noexcept : interval_(intervalNs) {}

    // True for the first caller since the interval began; false for the
    // others until it has passed. The coarse clock costs no system call.
    bool pass() noexcept {
        const std::int64_t now = platform::coarseMonotonicNanos();
        std::int64_t due = next_.load(std::memory_order_relaxed);
        return now >= due &&
               next_.compare_exchange_strong(due, now + interval_, std::memory_order_relaxed);
    }

private:
    std::int64_t interval_;
    std::atomic<std::int64_t> next_{0}; // platform::coarseMonotonicNanos()
};

} // namespace lumbra
