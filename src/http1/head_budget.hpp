#pragma once

// Read-buffer memory that HTTP/1 connections hold for request heads still
// arriving, counted server-wide. One head may grow to the head limit, but
// many slow heads together must not add up to gigabytes: a connection
// whose head outgrows its first read buffer reserves the growth here, and
// when the budget has no room left the head is refused.

#include <cstddef>

namespace lumbra::http {

// Bytes all unfinished heads together may hold beyond their first buffers.
inline constexpr std::size_t kHeadBudget = std::size_t{64} * 1024 * 1024;

class HeadReservation {
public:
    HeadReservation() noexcept = default;
    ~HeadReservation() { release(); }
    HeadReservation(const HeadReservation&) = delete;
    HeadReservation& operator=(const HeadReservation&) = delete;

    // Holds `bytes` in all from the budget of `budget` bytes. False, still
    // holding what it held, when that would take the total over the budget.
    bool resize(std::size_t bytes, std::size_t budget = kHeadBudget) noexcept;
    void release() noexcept { resize(0); }
    std::size_t held() const noexcept { return held_; }

private:
    std::size_t held_ = 0;
};

// What all reservations hold together.
std::size_t headBytesReserved() noexcept;

} // namespace lumbra::http
