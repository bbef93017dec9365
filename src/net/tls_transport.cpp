#include "net/tls_transport.hpp"

#include "common/file_handle.hpp"
#include "net/buffer_pool.hpp"
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace lumbra::http {
namespace {

using SealedPool = ThreadBufferPool<TlsTransport::kMaxSealed, 16>;

// SSL_get_error reads the thread's error queue, so it must hold nothing
// stale before a call. Clearing an empty queue still walks and frees every
// slot, hundreds of instructions on each read and write; look first.
void clearStaleErrors() noexcept {
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}

// The socket side of every TLS connection. OpenSSL reads records straight
// from the socket (noting whether the read emptied it) and hands each record
// it seals to the connection's buffer, which writev sends in one call.
int socketRead(BIO* bio, char* data, int n) {
    BIO_clear_retry_flags(bio);
    if (n <= 0) {
        return 0;
    }
    auto* t = static_cast<TlsTransport*>(BIO_get_data(bio));
    return t->receive(data, static_cast<std::size_t>(n), bio);
}

int sealedWrite(BIO* bio, const char* data, int n) {
    if (n <= 0) {
        return 0;
    }
    auto* t = static_cast<TlsTransport*>(BIO_get_data(bio));
    return t->appendSealed(data, static_cast<std::size_t>(n)) ? n : -1;
}

long sealedCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* socketMethod() noexcept {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls socket");
        if (m != nullptr) {
            BIO_meth_set_read(m, socketRead);
            BIO_meth_set_write(m, sealedWrite);
            BIO_meth_set_ctrl(m, sealedCtrl);
        }
        return m;
    }();
    return method;
}

} // namespace

void SslDeleter::operator()(ssl_st* ssl) const noexcept {
    SSL_free(ssl);
}

TlsTransport::TlsTransport(boost::asio::ip::tcp::socket socket, SslHandle ssl) noexcept
    : socket_(std::move(socket)), ssl_(std::move(ssl)) {}

TlsTransport::~TlsTransport() {
    close();
    releaseSealed();
}

// The buffer goes back to the thread's pool, unless a long handshake
// flight grew it past the pool's size.
void TlsTransport::releaseSealed() noexcept {
    if (sealedCap_ == kMaxSealed) {
        SealedPool::give(std::move(sealed_));
    }
    sealed_.reset();
    sealedCap_ = 0;
    sealedPos_ = sealedEnd_ = 0;
}

std::unique_ptr<TlsTransport> TlsTransport::create(boost::asio::ip::tcp::socket socket,
                                                   const TlsContext& ctx, std::string& reason) {
    boost::system::error_code ec;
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
    BIO* io = socketMethod() != nullptr ? BIO_new(socketMethod()) : nullptr;
    if (io == nullptr) {
        reason = tlsErrorReason("cannot attach the socket");
        return nullptr;
    }
    SSL_set_accept_state(ssl.get());
    std::unique_ptr<TlsTransport> t(new (std::nothrow)
                                        TlsTransport(std::move(socket), std::move(ssl)));
    if (!t) {
        BIO_free(io);
        reason = "out of memory";
        return nullptr;
    }
    BIO_set_data(io, t.get());
    BIO_set_init(io, 1);
    SSL_set_bio(t->ssl_.get(), io, io); // the SSL owns it from here
    return t;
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
        if (ret == 0 && ERR_peek_error() == 0) {
            return {IoStatus::Eof};
        }
        broken_ = true;
        ERR_clear_error();
        return {IoStatus::Error};
    default:
        broken_ = true;
        ERR_clear_error();
        return {IoStatus::Error};
    }
}

IoResult TlsTransport::handshake(std::string& reason) noexcept {
    if (sealedPos_ != sealedEnd_ && !flushSealed() && !broken_) {
        return {IoStatus::WantWrite};
    }
    if (broken_) {
        reason = errnoText(sendErrno_);
        return {IoStatus::Error};
    }
    clearStaleErrors();
    errno = 0;
    int r = SSL_do_handshake(ssl_.get());
    const int readErrno = errno; // why a read failed, kept for the reason
    // The flight it sealed goes out now; the next step waits for the
    // client's answer only once all of it is in the kernel.
    const bool sent = sealedPos_ == sealedEnd_ || flushSealed();
    errno = readErrno;
    if (broken_) {
        reason = errnoText(sendErrno_);
        return {IoStatus::Error};
    }
    if (r == 1) {
        return sent ? IoResult{IoStatus::Ok} : IoResult{IoStatus::WantWrite};
    }
    int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ) {
        return {sent ? IoStatus::WantRead : IoStatus::WantWrite};
    }
    if (err == SSL_ERROR_WANT_WRITE) {
        return {IoStatus::WantWrite};
    }
    broken_ = true;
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
    if (out.empty()) {
        return {IoStatus::Ok, 0};
    }
    clearStaleErrors();
    int want = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
    int n = SSL_read(ssl_.get(), out.data(), want);
    if (sealedPos_ != sealedEnd_) {
        // Reading can seal a reply (a key update, an alert). It goes out now
        // if the socket takes it, else with the next write; reading never
        // waits for it, so a client that sends before it reads cannot wedge
        // the connection.
        flushSealed();
    }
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
    if (ahead_ > total) {
        broken_ = true; // the caller took back bytes that are already sealed
        return {IoStatus::Error};
    }
    if (sealedPos_ != sealedEnd_ && !flushSealed()) {
        return {broken_ ? IoStatus::Error : IoStatus::WantWrite};
    }
    // Whatever was sealed ahead is in the kernel now.
    const std::size_t done = std::exchange(ahead_, 0);
    std::size_t pos = done;
    std::size_t idx = 0; // cursor: iov[idx] at offset `off` is byte `pos`
    std::size_t off = pos;
    while (idx < iov.size() && off >= iov[idx].iov_len) {
        off -= iov[idx].iov_len;
        ++idx;
    }
    while (pos < total && sealedEnd_ + kRecordSize + kRecordOverhead <= kMaxSealed) {
        std::size_t want = std::min(kRecordSize, total - pos);
        while (off == iov[idx].iov_len) {
            ++idx;
            off = 0;
        }
        const void* buf = static_cast<const std::byte*>(iov[idx].iov_base) + off;
        if (iov[idx].iov_len - off < want) {
            buf = gather(iov, idx, off, want);
            if (buf == nullptr) {
                return {IoStatus::Error};
            }
        }
        clearStaleErrors();
        int n = SSL_write(ssl_.get(), buf, static_cast<int>(want));
        if (n <= 0) {
            IoResult r = failed(SSL_get_error(ssl_.get(), n), n);
            if (r.status == IoStatus::Eof) {
                broken_ = true;
                r.status = IoStatus::Error;
            }
            if (r.status == IoStatus::Error || pos == done) {
                return r;
            }
            break; // send what is sealed; the rest is offered again
        }
        std::size_t left = static_cast<std::size_t>(n);
        pos += left;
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
    if (!flushSealed()) {
        if (broken_) {
            return {IoStatus::Error};
        }
        ahead_ = pos - done;
        return done > 0 ? IoResult{IoStatus::Ok, done} : IoResult{IoStatus::WantWrite};
    }
    return {IoStatus::Ok, pos};
}

const std::byte* TlsTransport::gather(std::span<const iovec> iov, std::size_t idx, std::size_t off,
                                      std::size_t want) noexcept {
    if (!gather_) {
        gather_ = std::unique_ptr<std::array<std::byte, kRecordSize>>(
            new (std::nothrow) std::array<std::byte, kRecordSize>);
        if (!gather_) {
            return nullptr;
        }
    }
    std::size_t got = 0;
    while (got < want) {
        std::size_t n = std::min(iov[idx].iov_len - off, want - got);
        std::memcpy(gather_->data() + got, static_cast<const std::byte*>(iov[idx].iov_base) + off,
                    n);
        got += n;
        ++idx;
        off = 0;
    }
    return gather_->data();
}

int TlsTransport::receive(char* data, std::size_t n, bio_st* bio) noexcept {
    const platform::SocketIo r = platform::socketReceive(socket_.native_handle(), data, n);
    if (r.status == platform::SocketStatus::Ok) {
        if (r.bytes > 0) {
            drained_ = r.bytes < n;
        }
        return static_cast<int>(r.bytes);
    }
    if (r.status == platform::SocketStatus::WouldBlock) {
        drained_ = true;
        BIO_set_retry_read(bio);
    }
    errno = r.error; // tells OpenSSL's caller why
    return -1;
}

bool TlsTransport::mayHaveInput() const noexcept {
    return !drained_ || SSL_has_pending(ssl_.get()) == 1;
}

bool TlsTransport::appendSealed(const void* data, std::size_t n) noexcept {
    if (!sealed_) {
        sealed_ = SealedPool::take();
        if (!sealed_) {
            return false;
        }
        sealedCap_ = kMaxSealed;
    }
    if (sealedCap_ - sealedEnd_ < n) {
        if (sealedPos_ > 0) {
            std::memmove(sealed_.get(), sealed_.get() + sealedPos_, sealedEnd_ - sealedPos_);
            sealedEnd_ -= sealedPos_;
            sealedPos_ = 0;
        }
        if (sealedCap_ - sealedEnd_ < n) {
            // A handshake flight with a long certificate chain.
            const std::size_t cap = std::max(sealedCap_ * 2, sealedEnd_ + n);
            std::unique_ptr<std::byte[]> grown(new (std::nothrow) std::byte[cap]);
            if (!grown) {
                return false;
            }
            std::memcpy(grown.get(), sealed_.get(), sealedEnd_);
            sealed_ = std::move(grown);
            sealedCap_ = cap;
        }
    }
    std::memcpy(sealed_.get() + sealedEnd_, data, n);
    sealedEnd_ += n;
    return true;
}

bool TlsTransport::flushSealed() noexcept {
    const platform::NativeSocket fd = socket_.native_handle();
    while (sealedPos_ < sealedEnd_) {
        const platform::SocketIo r =
            platform::socketSend(fd, sealed_.get() + sealedPos_, sealedEnd_ - sealedPos_);
        if (r.status == platform::SocketStatus::Ok && r.bytes > 0) {
            sealedPos_ += r.bytes;
            continue;
        }
        if (r.status == platform::SocketStatus::WouldBlock) {
            return false;
        }
        sendErrno_ = r.status == platform::SocketStatus::Failed ? r.error : EPIPE;
        broken_ = true;
        return false;
    }
    releaseSealed();
    return true;
}

IoResult TlsTransport::sendFile(platform::NativeFile /*fd*/, std::uint64_t /*offset*/,
                                std::size_t /*length*/) noexcept {
    return {IoStatus::Error};
}

std::string_view TlsTransport::alpn() const noexcept {
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_.get(), &p, &len);
    if (p == nullptr) {
        return {};
    }
    return {reinterpret_cast<const char*>(p), len};
}

// Best effort: one attempt, sent if the socket takes it, never waiting for
// the peer's reply. Nothing after a fatal error or before the handshake ends.
void TlsTransport::sendCloseNotify() noexcept {
    if (broken_ || SSL_is_init_finished(ssl_.get()) != 1) {
        return;
    }
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    flushSealed();
}

void TlsTransport::shutdownWrite() noexcept {
    if (closed_) {
        return;
    }
    // close_notify first, so the client sees an orderly end; reading goes
    // on until the client's own close.
    sendCloseNotify();
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

void TlsTransport::close() noexcept {
    if (closed_) {
        return;
    }
    closed_ = true;
    sendCloseNotify();
    boost::system::error_code ec;
    socket_.close(ec);
}

} // namespace lumbra::http
