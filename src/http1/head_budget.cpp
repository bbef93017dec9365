/*
 * Keeps one process-wide total of reserved bytes, which each reservation adjusts by the difference
 * between its old and new size. Relaxed ordering suffices because the counter guards no other
 * data.
 */
#include "http1/head_budget.hpp"

#include <atomic>

namespace lumbra::http {
namespace {

std::atomic<std::size_t> reserved{0};

} // namespace

bool HeadReservation::resize(std::size_t bytes, std::size_t budget) noexcept {
    if (bytes <= held_) {
        reserved.fetch_sub(held_ - bytes, std::memory_order_relaxed);
        held_ = bytes;
        return true;
    }
    const std::size_t more = bytes - held_;
    std::size_t now = reserved.load(std::memory_order_relaxed);
    // A failed exchange reloads `now`, so the budget is checked again against the current total.
    do {
        if (now + more > budget) {
            return false;
        }
    } while (!reserved.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
    held_ = bytes;
    return true;
}

std::size_t headBytesReserved() noexcept {
    return reserved.load(std::memory_order_relaxed);
}

} // namespace lumbra::http
