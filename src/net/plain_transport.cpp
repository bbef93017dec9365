// The plain TCP transport: non-blocking recv, sendmsg and sendfile straight
// on the socket's descriptor (on Windows, where there is no sendfile for a
// non-blocking socket, file bytes take the copy path).

#include "net/plain_transport.hpp"

#include "platform/socket_io.hpp"

namespace lumbra::http {
namespace {

IoResult fromSocket(const platform::SocketIo& r, IoStatus wouldBlock) noexcept {
    switch (r.status) {
    case platform::SocketStatus::Ok:
        return {IoStatus::Ok, r.bytes};
    case platform::SocketStatus::WouldBlock:
        return {wouldBlock, 0};
    case platform::SocketStatus::Failed:
        break;
    }
    return {IoStatus::Error, 0};
}

class PlainTransport final : public Transport {
public:
    PlainTransport(boost::asio::ip::tcp::socket socket, bool sendFile)
        : socket_(std::move(socket)), sendFile_(sendFile && platform::canSendFileDirectly()) {}
    ~PlainTransport() override { close(); }

    IoResult read(std::span<std::byte> out) noexcept override {
        drained_ = false;
        const platform::SocketIo r =
            platform::socketReceive(socket_.native_handle(), out.data(), out.size());
        if (r.status == platform::SocketStatus::Ok) {
            if (r.bytes == 0) {
                return {out.empty() ? IoStatus::Ok : IoStatus::Eof, 0};
            }
            drained_ = r.bytes < out.size();
        }
        return fromSocket(r, IoStatus::WantRead);
    }

    IoResult writev(std::span<const iovec> iov, bool more) noexcept override {
        return fromSocket(
            platform::socketSendGather(socket_.native_handle(), iov.data(), iov.size(), more),
            IoStatus::WantWrite);
    }

    bool canSendFile() const noexcept override { return sendFile_; }
    // A copy that stays in the core's caches between the read from the file
    // and the write to the socket, in pieces large enough that the calls
    // per byte stay few: 64 KiB pieces carried 1 MiB entries to a client on
    // this machine 5-30 % faster than 32 KiB ones, run against run
    // (the serving benchmark, one 1 MiB file over HTTP/1.1).
    std::size_t copyChunk() const noexcept override { return std::size_t{64} * 1024; }

    bool mayHaveInput() const noexcept override { return !drained_; }

    IoResult sendFile(platform::NativeFile fd, std::uint64_t offset,
                      std::size_t length) noexcept override {
        return fromSocket(platform::socketSendFile(socket_.native_handle(), fd, offset, length),
                          IoStatus::WantWrite);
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
