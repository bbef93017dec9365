#pragma once

#include <cstdint>

// The turns of a worker's event loop, and the order of what it reads.
//
// Two requests may share work that each would otherwise do alone (one open
// of an archive) only when that work is done after both arrived: a client
// that changed a file and then sent a request must never be answered from
// work done before it sent it. So every read of client bytes on a worker's
// thread is numbered, a request carries the number of the read that
// completed it, and shared work carries the number of the last read before
// it was done: a request may use it when its own number is not greater.
// Asio may run handlers in an order of its own; the numbers are taken on
// the one thread, so they hold whatever the order.
//
// What a turn shares is let go when the turn ends, so nothing of it is kept
// while the worker waits. A worker installs, on its own thread, how to queue
// a call behind the handlers its loop has ready now; code that shares
// something for the turn asks to be told when the turn ends. On a thread
// without a loop (start-up, tests) nothing is shared.

namespace lumbra::event_turn {

// `post(loop)` queues a call of end() on this thread behind every handler
// the loop has ready now, so that it runs before the loop waits; false when
// it could not (no memory). Null uninstalls.
using Post = bool (*)(void* loop);
void install(Post post, void* loop) noexcept;

// For work shared by the rest of the current turn: false on a thread
// without turns (do the work alone); otherwise `release` runs once when the
// turn ends, however often it is joined within the turn.
using Release = void (*)() noexcept;
bool join(Release release) noexcept;

// Ends the current turn: runs the releases joined in it.
void end() noexcept;

// Numbers a read that returned client bytes (call it after the read).
std::uint64_t noteRead() noexcept;
// The number of the latest read on this thread: work done now was done
// after every request read so far.
std::uint64_t readsSoFar() noexcept;

// While it lives, the requests handled on this thread arrived by read
// `read` (a number from noteRead()); 0, or none in place: not known, and
// nothing is shared with them. Nests.
class Arrived {
public:
    explicit Arrived(std::uint64_t read) noexcept;
    ~Arrived();
    Arrived(const Arrived&) = delete;
    Arrived& operator=(const Arrived&) = delete;

private:
    std::uint64_t saved_;
};
// The read the request being handled arrived by; 0 when not known.
std::uint64_t arrivedBy() noexcept;

} // namespace lumbra::event_turn
