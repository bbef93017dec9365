#pragma once

// Time limits of connections. A connection keeps one Deadline: setting it
// records a point in time, and one periodic sweep per worker checks every
// deadline of that worker and tells the owner of each one that has passed.
// No asio timer is armed per connection or per read or write; a send in
// progress only marks the deadline as moved on, which the sweep picks up.

#include "net/transport.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace lumbra::http {

// The limits of connections in whole seconds; 0: none.
struct Timeouts {
    std::uint32_t handshake = 0; // the TLS handshake
    std::uint32_t header = 0;    // from the first byte of a request head to its end
    std::uint32_t idle = 0;      // between requests, no stream open
    std::uint32_t send = 0;      // a response of which nothing was taken for so long
    bool logExpiry = false;      // a line for each connection closed by a limit
    // Connections one client (IPv4 address, IPv6 /64) may hold; 0: any.
    std::uint32_t maxPerClient = 0;
    // Bytes per second for each response body; 0: unpaced.
    std::uint64_t downloadRate = 0;

    bool any() const noexcept { return handshake != 0 || header != 0 || idle != 0 || send != 0; }
};

// Which limit a deadline stands for (its tag).
// kShedLimit: not a limit but the descriptor shortage closing an idle
// connection (no expiry line).
enum DeadlineLimit : std::uint8_t {
    kHeaderLimit,
    kIdleLimit,
    kSendLimit,
    kHandshakeLimit,
    kShedLimit
};

// "http: 192.0.2.7:51234: idle timeout, connection closed", only when
// `limits.logExpiry`.
void logExpiry(const Timeouts& limits, std::string_view peer, std::uint8_t tag) noexcept;

// How often a worker checks its deadlines, and so how late a limit may act.
inline constexpr std::chrono::milliseconds kDeadlineTick{250};

class DeadlineOwner {
public:
    // The deadline passed: close the connection. Called from the worker's
    // sweep, never from inside the owner's own code; the owner must not be
    // destroyed during the call.
    virtual void deadlinePassed() noexcept = 0;

protected:
    ~DeadlineOwner() = default;
};

class DeadlineSweep;

class Deadline {
public:
    Deadline(boost::asio::any_io_executor executor, DeadlineOwner& owner) noexcept
        : executor_(std::move(executor)), owner_(owner) {}
    // The connection's deadline: its client and age decide, in a shortage of
    // descriptors, which idle connection goes first.
    Deadline(Transport& t, DeadlineOwner& owner) noexcept
        : executor_(t.socket().get_executor()), owner_(owner), client_(t.client()),
          since_(t.acceptedMs()) {}
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Passes `seconds` from now, counted from the next sweep tick (0:
    // never; the tag still says what the connection waits for). `tag` says which limit it is, for
    // the owner (see tag()).
    void set(std::uint32_t seconds, std::uint8_t tag = 0) noexcept;
    void clear() noexcept { at_ = 0; }
    // Something moved (bytes were sent): a set deadline starts over at the
    // next sweep. Cheap enough for every write.
    void progress() noexcept { progressed_ = true; }

    bool isSet() const noexcept { return at_ != 0; }
    std::uint8_t tag() const noexcept { return tag_; }

private:
    friend class DeadlineSweep;

    boost::asio::any_io_executor executor_;
    DeadlineOwner& owner_;
    DeadlineSweep* sweep_ = nullptr; // joined on the first set()
    Deadline* prev_ = nullptr;       // the sweep's list
    Deadline* next_ = nullptr;
    std::int64_t at_ = 0; // steady milliseconds; 0: not set
    std::uint32_t seconds_ = 0;
    std::uint64_t client_ = 0;
    std::int64_t since_ = 0;
    std::uint8_t tag_ = 0;
    bool progressed_ = false;
};

// On the worker that runs `executor`: closes up to `n` of its connections
// that wait for a request or its head (never one with a response in
// progress, nor one accepted in the last quarter second), those of the
// client holding the most first, oldest first. Returns how many it closed.
std::size_t shedIdleConnections(const boost::asio::any_io_executor& executor,
                                std::size_t n) noexcept;

// Steady milliseconds, as acceptedMs counts them.
std::int64_t steadyMillis() noexcept;

} // namespace lumbra::http
