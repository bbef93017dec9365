// The plain TCP transport: non-blocking recv, sendmsg and sendfile straight
// on the socket's descriptor.

#include "net/plain_transport.hpp"

#include <cerrno>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace lumbra::http {
namespace {

IoResult fromErrno(int err, IoStatus wouldBlock) noexcept {
    if (err == EAGAIN || err == EWOULDBLOCK) {
        return {wouldBlock, 0};
    }
    return {IoStatus::Error, 0};
}

class PlainTransport final : public Transport {
public:
    PlainTransport(boost::asio::ip::tcp::socket socket, bool sendFile)
        : socket_(std::move(socket)), sendFile_(sendFile) {}
    ~PlainTransport() override { close(); }

    IoResult read(std::span<std::byte> out) noexcept override {
        drained_ = false;
        for (;;) {
            ssize_t n = ::recv(socket_.native_handle(), out.data(), out.size(), 0);
            if (n > 0) {
                drained_ = static_cast<std::size_t>(n) < out.size();
                return {IoStatus::Ok, static_cast<std::size_t>(n)};
            }
            if (n == 0) {
                return {out.empty() ? IoStatus::Ok : IoStatus::Eof, 0};
            }
            if (errno != EINTR) {
                return fromErrno(errno, IoStatus::WantRead);
            }
        }
    }

    IoResult writev(std::span<const iovec> iov, bool more) noexcept override {
        msghdr msg{};
        msg.msg_iov = const_cast<iovec*>(iov.data());
        msg.msg_iovlen = iov.size();
        const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
        for (;;) {
            ssize_t n = ::sendmsg(socket_.native_handle(), &msg, flags);
            if (n >= 0) {
                return {IoStatus::Ok, static_cast<std::size_t>(n)};
            }
            if (errno != EINTR) {
                return fromErrno(errno, IoStatus::WantWrite);
            }
        }
    }

    bool canSendFile() const noexcept override { return sendFile_; }
    // A copy that stays in the core's near caches between the read from the
    // file and the write to the socket: for a client on this machine, 32 KiB
    // pieces carried large entries markedly faster than 64 KiB ones (and
    // 16 KiB or 128 KiB ones), the data being still warm when each side
    // copies it.
    std::size_t copyChunk() const noexcept override { return std::size_t{32} * 1024; }

    bool mayHaveInput() const noexcept override { return !drained_; }

    IoResult sendFile(int fd, std::uint64_t offset, std::size_t length) noexcept override {
        auto off = static_cast<off_t>(offset);
        for (;;) {
            ssize_t n = ::sendfile(socket_.native_handle(), fd, &off, length);
            if (n >= 0) {
                return {IoStatus::Ok, static_cast<std::size_t>(n)};
            }
            if (errno != EINTR) {
                return fromErrno(errno, IoStatus::WantWrite);
            }
        }
    }

    boost::asio::ip::tcp::socket& socket() noexcept override { return socket_; }

    void close() noexcept override {
        boost::system::error_code ec;
        socket_.close(ec);
    }

private:
    boost::asio::ip::tcp::socket socket_;
    bool sendFile_;
    bool drained_ = false;
};

} // namespace

std::unique_ptr<Transport> makePlainTransport(boost::asio::ip::tcp::socket socket, bool sendFile) {
    return std::make_unique<PlainTransport>(std::move(socket), sendFile);
}

bool sendFileTo(const boost::asio::ip::tcp::endpoint& peer) noexcept {
    const boost::asio::ip::address a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return !boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6())
                    .is_loopback();
    }
    return !a.is_loopback();
}

} // namespace lumbra::http
