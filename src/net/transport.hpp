#pragma once

// A non-blocking byte stream over one accepted TCP socket: plain, or TLS
// once the handshake is done. Connections (HTTP/1 and HTTP/2) drive it and
// wait for readiness on socket() with async_wait; nothing here blocks.

#include "net/client_table.hpp"
#include "platform/socket_io.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lumbra::http {

enum class IoStatus : std::uint8_t {
    Ok,        // `bytes` were transferred (possibly fewer than asked)
    WantRead,  // wait until the socket is readable, then retry
    WantWrite, // wait until the socket is writable, then retry
    Eof,       // the peer closed its side cleanly
    Error,     // the connection is unusable
};

struct IoResult {
    IoStatus status;
    std::size_t bytes = 0;
};

class Transport {
public:
    virtual ~Transport() {
        if (openGauge_ != nullptr) {
            openGauge_->fetch_sub(1, std::memory_order_relaxed);
        }
    }

    // Where and when the connection came from, and its place in the client
    // counts (released with the transport).
    void arrive(Arrival a) noexcept {
        client_ = a.client;
        acceptedMs_ = a.acceptedMs;
        slot_ = std::move(a.slot);
    }
    std::uint64_t client() const noexcept { return client_; }
    std::int64_t acceptedMs() const noexcept { return acceptedMs_; }

    // Counts this connection in `gauge` for as long as it exists.
    void countIn(std::atomic<std::int64_t>& gauge) noexcept {
        gauge.fetch_add(1, std::memory_order_relaxed);
        openGauge_ = &gauge;
    }

    virtual IoResult read(std::span<std::byte> out) noexcept = 0;
    // `more`: further data follows at once (MSG_MORE / cork), so small writes coalesce.
    virtual IoResult writev(std::span<const iovec> iov, bool more) noexcept = 0;
    // Zero-copy file transfer; only when canSendFile() is true.
    virtual bool canSendFile() const noexcept = 0;
    // How much file data one write carries when it is copied through a
    // buffer instead (at most kMaxCopyChunk).
    virtual std::size_t copyChunk() const noexcept { return kMaxCopyChunk; }
    static constexpr std::size_t kMaxCopyChunk = std::size_t{64} * 1024;
    virtual IoResult sendFile(platform::NativeFile fd, std::uint64_t offset,
                              std::size_t length) noexcept = 0;
    // False when the last read took less than it asked for: the socket was
    // empty then, so a read right away would almost surely find nothing.
    virtual bool mayHaveInput() const noexcept { return true; }
    // The protocol agreed by ALPN ("h2", "http/1.1"); empty when none.
    virtual std::string_view alpn() const noexcept { return {}; }

    virtual boost::asio::ip::tcp::socket& socket() noexcept = 0;
    // Ends the sending side (TLS: after close_notify) while reading stays
    // possible, so a client that is still sending gets the reply before the
    // connection goes away instead of a reset.
    virtual void shutdownWrite() noexcept {
        boost::system::error_code ec;
        socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    }
    // Sends a TLS close_notify where applicable and closes the socket.
    virtual void close() noexcept = 0;

protected:
    // A wrapping transport answers for the one it wraps.
    void sameArrivalAs(const Transport& inner) noexcept {
        client_ = inner.client_;
        acceptedMs_ = inner.acceptedMs_;
    }

private:
    std::atomic<std::int64_t>* openGauge_ = nullptr;
    std::uint64_t client_ = 0;
    std::int64_t acceptedMs_ = 0;
    ClientSlot slot_;
};

} // namespace lumbra::http
