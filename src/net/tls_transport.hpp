#pragma once

// A Transport over one TLS connection on a non-blocking socket. OpenSSL
// reads the descriptor itself (with read-ahead, so one read takes in every
// record that has arrived); what it writes goes into a buffer of ours, so
// that all records sealed in one turn leave in one send. WANT_READ /
// WANT_WRITE become IoStatus values so the connection above can wait with
// async_wait.

#include "net/transport.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

struct ssl_st; // SSL
struct bio_st; // BIO

namespace lumbra::http {

class TlsContext;

// Owns one SSL object.
struct SslDeleter {
    void operator()(ssl_st* ssl) const noexcept;
};
using SslHandle = std::unique_ptr<ssl_st, SslDeleter>;

class TlsTransport final : public Transport {
public:
    // The socket is made non-blocking and attached to a fresh server-side SSL.
    // Returns null (with a reason) when OpenSSL cannot set up the connection.
    static std::unique_ptr<TlsTransport> create(boost::asio::ip::tcp::socket socket,
                                                const TlsContext& ctx, std::string& reason);
    ~TlsTransport() override;

    // One step of the server handshake: Ok when complete, WantRead/WantWrite
    // to wait, Eof or Error (with `reason` set) when it failed.
    IoResult handshake(std::string& reason) noexcept;

    IoResult read(std::span<std::byte> out) noexcept override;
    // Seals the bytes into records of up to 16 KiB (several small iovecs
    // are first gathered so they share a record) and sends every record of
    // the call in one send. Bytes count as written once their records are
    // in the kernel; until then (a partial result or WantWrite) the caller
    // must offer the same bytes again.
    IoResult writev(std::span<const iovec> iov, bool more) noexcept override;
    bool canSendFile() const noexcept override { return false; }
    // False when the last read from the socket emptied it and OpenSSL holds
    // nothing unread.
    bool mayHaveInput() const noexcept override;
    IoResult sendFile(platform::NativeFile fd, std::uint64_t offset,
                      std::size_t length) noexcept override;
    std::string_view alpn() const noexcept override;

    boost::asio::ip::tcp::socket& socket() noexcept override { return socket_; }
    void shutdownWrite() noexcept override;
    void close() noexcept override;

    const ssl_st* ssl() const noexcept { return ssl_.get(); }

    static constexpr std::size_t kRecordSize = 16384;
    // Room a sealed record takes beyond its plaintext, at most.
    static constexpr std::size_t kRecordOverhead = 256;
    // At most this much is sealed ahead of a send: the size of the buffer
    // records wait in for the socket.
    static constexpr std::size_t kMaxSealed = 6 * (kRecordSize + kRecordOverhead);

    // Called by the socket BIO: reads from the socket (-1 with errno set,
    // and the BIO's retry flag when it is empty), and appends sealed bytes
    // (false when out of memory).
    int receive(char* data, std::size_t n, bio_st* bio) noexcept;
    bool appendSealed(const void* data, std::size_t n) noexcept;

private:
    TlsTransport(boost::asio::ip::tcp::socket socket, SslHandle ssl) noexcept;
    IoResult failed(int sslError, int ret) noexcept;
    // Sends sealed bytes; true when none are left (the buffer goes back to
    // the thread's spares), false when the socket is full or broken.
    bool flushSealed() noexcept;
    void releaseSealed() noexcept;
    void sendCloseNotify() noexcept;
    // Copies `want` bytes from iov[idx] at `off` on into one record's room.
    const std::byte* gather(std::span<const iovec> iov, std::size_t idx, std::size_t off,
                            std::size_t want) noexcept;

    boost::asio::ip::tcp::socket socket_;
    SslHandle ssl_;
    std::unique_ptr<std::byte[]> sealed_; // records not yet sent, from sealedPos_
    std::size_t sealedCap_ = 0;
    std::size_t sealedPos_ = 0;
    std::size_t sealedEnd_ = 0;
    std::size_t ahead_ = 0; // the caller's bytes already sealed, not yet sent
    int sendErrno_ = 0;     // why the last send failed
    bool drained_ = false;  // the last read from the socket emptied it
    bool broken_ = false;   // a fatal error: no close_notify
    bool closed_ = false;
    std::unique_ptr<std::array<std::byte, kRecordSize>> gather_;
};

} // namespace lumbra::http
