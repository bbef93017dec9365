#pragma once

// The HTTP/3 side of a worker: one UDP socket, the QUIC connections that
// arrived on it and the datagrams between them. Connection IDs carry the
// worker's index in their first byte and a keyed tag in their last four, so
// a datagram that the kernel hands to another worker's socket (the client's
// port changed) is passed on to the right worker, and a short-header packet
// for a connection that is gone is answered with a stateless reset only when
// the ID is one of ours (random bytes get no answer).

#include "http/router.hpp"
#include "net/deadline.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace lumbra::http {

class QuicCredentials;
class QuicEndpoint;

// What every endpoint of one HTTP/3 listener shares. Set up before the
// endpoints start; afterwards only the time limits change (under their mutex).
struct QuicShared {
    const Router* router = nullptr;
    std::shared_ptr<QuicCredentials> credentials;
    // Key of connection ID tags, stateless reset tokens and Retry tokens;
    // random for each process.
    std::uint8_t secret[32] = {};
    std::vector<QuicEndpoint*> endpoints; // by worker index
    std::atomic<std::int64_t>* openGauge = nullptr;

    Timeouts timeouts() {
        std::lock_guard lock(mutex);
        return limits;
    }
    void setTimeouts(const Timeouts& t) {
        std::lock_guard lock(mutex);
        limits = t;
    }

    std::mutex mutex;
    Timeouts limits;
};

class QuicEndpoint {
public:
    // Serves on `fd`, a bound UDP socket it takes over, on `ctx` (one worker's
    // loop); `index` is the worker's position in `shared.endpoints`.
    QuicEndpoint(boost::asio::io_context& ctx, int fd, std::uint8_t index, QuicShared& shared);
    ~QuicEndpoint();
    QuicEndpoint(const QuicEndpoint&) = delete;
    QuicEndpoint& operator=(const QuicEndpoint&) = delete;

    // Starts reading, on the worker's thread.
    void start();
    // Callable from any thread: new connections are refused, open ones get
    // a GOAWAY, finish their streams and close; then the socket closes and
    // the worker's loop has nothing of this endpoint left.
    void stop();
    // Callable from the worker owning `this` only: a datagram that arrived on
    // another worker's socket for one of this worker's connections.
    void forwarded(std::vector<std::byte> datagram, const void* peer, unsigned peerLen);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace lumbra::http
