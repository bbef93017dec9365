/*
 * Runs OpenSSL directly on a non-blocking descriptor and turns its results into IoStatus values.
 * create attaches the socket, handshake is repeated until it returns Ok, and read and writev then
 * carry the data. The error queue is cleared before the I/O calls, because SSL_get_error also
 * consults that per-thread queue and a leftover entry would falsify its answer. A fatal error sets
 * broken_, after which reads and writes fail at once and no close_notify is sent.
 */
#include "http/tls_transport.hpp"

#include "common/file_handle.hpp"
#include "http/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace lumbra::http {

void SslDeleter::operator()(ssl_st* ssl) const noexcept {
    SSL_free(ssl);
}

TlsTransport::TlsTransport(boost::asio::ip::tcp::socket socket, SslHandle ssl) noexcept
    : socket_(std::move(socket)), ssl_(std::move(ssl)) {}

TlsTransport::~TlsTransport() {
    // Runs while ssl_ and socket_ still exist, since the farewell needs both; after an explicit
    // close it does nothing.
    close();
}

std::unique_ptr<TlsTransport> TlsTransport::create(boost::asio::ip::tcp::socket socket,
                                                   const TlsContext& ctx, std::string& reason) {
    boost::system::error_code ec;
    // Must precede the handshake: on a blocking descriptor the SSL calls would stall the thread
    // instead of returning WANT_READ or WANT_WRITE.
    socket.non_blocking(true, ec);
    if (ec) {
        reason = ec.message();
        return nullptr;
    }
    // Records go out whole; waiting for more bytes would only add latency.
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);

    ERR_clear_error();
    SslHandle ssl(ctx.newConnection());
    if (!ssl) {
        reason = tlsErrorReason("cannot create a connection");
        return nullptr;
    }
    // SSL_set_fd does not take ownership of the descriptor; socket_ remains the one to close it.
    // Moving the socket below keeps the same descriptor, so the attachment holds.
    if (SSL_set_fd(ssl.get(), socket.native_handle()) != 1) {
        reason = tlsErrorReason("cannot attach the socket");
        return nullptr;
    }
    SSL_set_accept_state(ssl.get());
    return std::unique_ptr<TlsTransport>(new TlsTransport(std::move(socket), std::move(ssl)));
}

IoResult TlsTransport::failed(int sslError, int ret) noexcept {
    switch (sslError) {
    case SSL_ERROR_WANT_READ:
        return {IoStatus::WantRead};
    case SSL_ERROR_WANT_WRITE:
        return {IoStatus::WantWrite};
    case SSL_ERROR_ZERO_RETURN:
        return {IoStatus::Eof};
    case SSL_ERROR_SYSCALL:
        // The peer ended the TCP stream without a close_notify. This counts as Eof and leaves
        // broken_ unset; writev turns it into an error for its own caller.
        if (ret == 0 && ERR_peek_error() == 0) {
            return {IoStatus::Eof};
        }
        broken_ = true;
        ERR_clear_error();
        return {IoStatus::Error};
    default:
        // The queue is emptied so that this failure is not blamed on another connection of the
        // same thread.
        broken_ = true;
        ERR_clear_error();
        return {IoStatus::Error};
    }
}

IoResult TlsTransport::handshake(std::string& reason) noexcept {
    ERR_clear_error();
    // Reset so that a nonzero errno below comes from this call; zero then means the peer simply
    // went away.
    errno = 0;
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) {
        return {IoStatus::Ok};
    }
    int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ) {
        return {IoStatus::WantRead};
    }
    if (err == SSL_ERROR_WANT_WRITE) {
        return {IoStatus::WantWrite};
    }
    broken_ = true;
    // Building the reason may allocate and throw, which must not leave a noexcept function; the
    // result is then a plain Error.
    try {
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            int e = errno;
            reason = e == 0 ? "EOF" : errnoText(e);
            return {e == 0 ? IoStatus::Eof : IoStatus::Error};
        }
        if (err == SSL_ERROR_ZERO_RETURN) {
            reason = "EOF";
            return {IoStatus::Eof};
        }
        reason = tlsErrorReason("handshake failed");
    } catch (...) {
        ERR_clear_error();
    }
    return {IoStatus::Error};
}

IoResult TlsTransport::read(std::span<std::byte> out) noexcept {
    if (broken_ || closed_) {
        return {IoStatus::Error};
    }
    // SSL_read would return 0 for an empty buffer, which the code below would take for a failure.
    if (out.empty()) {
        return {IoStatus::Ok, 0};
    }
    ERR_clear_error();
    // SSL_read takes an int length, so a larger span is merely filled in part.
    int want = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
    int n = SSL_read(ssl_.get(), out.data(), want);
    if (n > 0) {
        return {IoStatus::Ok, static_cast<std::size_t>(n)};
    }
    return failed(SSL_get_error(ssl_.get(), n), n);
}

IoResult TlsTransport::writev(std::span<const iovec> iov, bool /*more*/) noexcept {
    if (broken_ || closed_) {
        return {IoStatus::Error};
    }
    std::size_t total = 0;
    for (const auto& v : iov) {
        total += v.iov_len;
    }
    std::size_t idx = 0; // cursor: iov[idx] at offset `off`
    std::size_t off = 0;
    std::size_t done = 0;
    while (done < total) {
        // A record that OpenSSL already sealed must be retried with the same length.
        std::size_t want = pendingWrite_ != 0 ? pendingWrite_ : std::min(kRecordSize, total - done);
        // The caller offered fewer bytes than the record awaiting its retry. That record can no
        // longer be completed, so the connection is given up.
        if (want > total - done) {
            broken_ = true;
            return {IoStatus::Error};
        }
        // Steps over used-up and empty iovecs. It cannot run off the end, because done < total
        // means that unsent bytes still lie ahead.
        while (off == iov[idx].iov_len) {
            ++idx;
            off = 0;
        }
        const auto* base = static_cast<const std::byte*>(iov[idx].iov_base) + off;
        const void* buf = base;
        // The record spans several iovecs. With lengths 100, 0 and 300, want is 400, so all three
        // are copied into gather_ and leave as one record. A piece that already lies in one iovec
        // is passed without copying.
        if (iov[idx].iov_len - off < want) {
            if (!gather_) {
                gather_ = std::unique_ptr<std::array<std::byte, kRecordSize>>(
                    new (std::nothrow) std::array<std::byte, kRecordSize>);
                if (!gather_) {
                    return {IoStatus::Error};
                }
            }
            std::size_t got = 0;
            std::size_t i = idx;
            std::size_t o = off;
            while (got < want) {
                std::size_t n = std::min(iov[i].iov_len - o, want - got);
                std::memcpy(gather_->data() + got,
                            static_cast<const std::byte*>(iov[i].iov_base) + o, n);
                got += n;
                ++i;
                o = 0;
            }
            buf = gather_->data();
        }
        ERR_clear_error();
        int n = SSL_write(ssl_.get(), buf, static_cast<int>(want));
        if (n <= 0) {
            IoResult r = failed(SSL_get_error(ssl_.get(), n), n);
            if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) {
                // Remembers the length for the retry. With 20000 bytes to send, a first record of
                // 16384 may succeed and the remaining 3616 block: the call returns Ok with 16384,
                // and the next call must begin with those 3616 bytes, even if more data follows
                // them.
                pendingWrite_ = want;
                if (done > 0) {
                    return {IoStatus::Ok, done};
                }
            } else if (r.status == IoStatus::Eof) {
                broken_ = true;
                r.status = IoStatus::Error;
            }
            return r;
        }
        pendingWrite_ = 0;
        std::size_t left = static_cast<std::size_t>(n);
        done += left;
        // Advances the cursor by what was accepted. It stays at the end of the last iovec when
        // nothing is left, so idx never passes the array.
        while (left > 0) {
            std::size_t step = std::min(iov[idx].iov_len - off, left);
            off += step;
            left -= step;
            if (off == iov[idx].iov_len && left > 0) {
                ++idx;
                off = 0;
            }
        }
    }
    return {IoStatus::Ok, done};
}

// Copying file bytes straight to the descriptor would bypass encryption; as canSendFile is false,
// callers read the file and use writev.
IoResult TlsTransport::sendFile(int /*fd*/, std::uint64_t /*offset*/,
                                std::size_t /*length*/) noexcept {
    return {IoStatus::Error};
}

// The view points into memory owned by the SSL object, so it must not outlive this transport. It
// is empty when no protocol was agreed.
std::string_view TlsTransport::alpn() const noexcept {
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_.get(), &p, &len);
    if (p == nullptr) {
        return {};
    }
    return {reinterpret_cast<const char*>(p), len};
}

void TlsTransport::shutdownWrite() noexcept {
    if (closed_) {
        return;
    }
    // SSL_shutdown is an error before the handshake is complete, and OpenSSL forbids it after a
    // fatal error.
    if (!broken_ && SSL_is_init_finished(ssl_.get()) == 1) {
        // close_notify first, so the client sees an orderly end; reading
        // goes on until the client's own close.
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
    boost::system::error_code ec;
    // Comes after close_notify, since nothing can be sent once the sending side is shut.
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

void TlsTransport::close() noexcept {
    if (closed_) {
        return;
    }
    // Set first, so that a second close returns early and later reads and writes report an error.
    closed_ = true;
    if (!broken_ && SSL_is_init_finished(ssl_.get()) == 1) {
        // Best effort: one attempt, never waiting for the peer's reply.
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
    boost::system::error_code ec;
    socket_.close(ec);
}

} // namespace lumbra::http
