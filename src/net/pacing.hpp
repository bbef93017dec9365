#pragma once

// Pacing of response bodies: DownloadRate for each body, TotalDownloadRate
// for all of them together. A body keeps a virtual clock of when its next
// byte is due; all bodies share one more (an atomic) for the total, on
// which each body books its next chunk in turn, so bodies waiting together
// are served one chunk each, first booked first. A paced
// connection waits on its own event-loop timer, never in a sleep, and holds
// no more buffers than a slow reader does. Without either rate a body's
// Pacer stays inactive and costs one branch per chunk.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lumbra::http {

// The first bytes of a body (and of the total after a quiet spell) go out
// at once.
inline constexpr std::size_t kPaceBurst = std::size_t{64} * 1024;
// The most a paced body sends in one go.
inline constexpr std::size_t kPaceChunk = std::size_t{16} * 1024;

// Bytes per second for all bodies together; 0: no total. Applies at once
// (start-up and reloads).
void setTotalDownloadRate(std::uint64_t bytesPerSecond) noexcept;

class Pacer {
public:
    // A new body at `rate` bytes per second (0: only the total, if any).
    // True when the body is paced. A pacer that is not `shared` keeps only
    // its own rate: it neither books on the total nor counts paced bytes
    // (an HTTP/2 stream, whose connection's pacer does both).
    bool start(std::uint64_t rate, bool shared = true) noexcept;
    void stop() noexcept { active_ = false; }
    bool active() const noexcept { return active_; }

    // How much of `want` may go now, at most kPaceChunk; 0 when nothing
    // may, and then `waitNs` is how long to wait.
    std::size_t allowance(std::size_t want, std::int64_t& waitNs) noexcept;
    // `n` bytes of the body went out.
    void sent(std::size_t n) noexcept;

private:
    bool active_ = false;
    std::uint64_t rate_ = 0;
    std::int64_t next_ = 0; // steady ns at which the next byte is due
    bool booked_ = false;   // a chunk of the total is booked for this body
    bool shared_ = true;
};

} // namespace lumbra::http
