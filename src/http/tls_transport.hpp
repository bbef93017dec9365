#pragma once

// A Transport over one TLS connection on a non-blocking socket. OpenSSL
// reads and writes the descriptor itself; WANT_READ / WANT_WRITE become
// IoStatus values so the connection above can wait with async_wait.

#include "http/transport.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

struct ssl_st; // SSL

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
    // Writes at most one TLS record (16 KiB) per SSL_write; several small
    // iovecs are first gathered into one buffer so they share a record.
    // After WantWrite the caller must offer the same bytes again.
    IoResult writev(std::span<const iovec> iov, bool more) noexcept override;
    bool canSendFile() const noexcept override { return false; }
    IoResult sendFile(int fd, std::uint64_t offset, std::size_t length) noexcept override;
    std::string_view alpn() const noexcept override;

    boost::asio::ip::tcp::socket& socket() noexcept override { return socket_; }
    void shutdownWrite() noexcept override;
    void close() noexcept override;

    const ssl_st* ssl() const noexcept { return ssl_.get(); }

    static constexpr std::size_t kRecordSize = 16384;

private:
    TlsTransport(boost::asio::ip::tcp::socket socket, SslHandle ssl) noexcept;
    IoResult failed(int sslError, int ret) noexcept;

    boost::asio::ip::tcp::socket socket_;
    SslHandle ssl_;
    std::size_t pendingWrite_ = 0; // length of an SSL_write that must be retried
    bool broken_ = false;          // a fatal error: no close_notify
    bool closed_ = false;
    std::unique_ptr<std::array<std::byte, kRecordSize>> gather_;
};

} // namespace lumbra::http
