#include "server/plain_connection.hpp"

#include "server/protocol.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

namespace lumbra::http {
namespace {

// A transport that hands out bytes already read from the connection before
// reading more from the one it wraps.
class ReplayTransport final : public Transport {
public:
    ReplayTransport(std::unique_ptr<Transport> inner, std::string_view taken)
        : inner_(std::move(inner)), taken_(taken) {
        sameArrivalAs(*inner_);
    }

    IoResult read(std::span<std::byte> out) noexcept override {
        if (pos_ == taken_.size()) {
            return inner_->read(out);
        }
        const std::size_t n = std::min(out.size(), taken_.size() - pos_);
        std::memcpy(out.data(), taken_.data() + pos_, n);
        pos_ += n;
        return {IoStatus::Ok, n};
    }
    IoResult writev(std::span<const iovec> iov, bool more) noexcept override {
        return inner_->writev(iov, more);
    }
    bool canSendFile() const noexcept override { return inner_->canSendFile(); }
    std::size_t copyChunk() const noexcept override { return inner_->copyChunk(); }
    IoResult sendFile(platform::NativeFile fd, std::uint64_t offset,
                      std::size_t length) noexcept override {
        return inner_->sendFile(fd, offset, length);
    }
    bool mayHaveInput() const noexcept override {
        return pos_ < taken_.size() || inner_->mayHaveInput();
    }
    std::string_view alpn() const noexcept override { return inner_->alpn(); }
    boost::asio::ip::tcp::socket& socket() noexcept override { return inner_->socket(); }
    void shutdownWrite() noexcept override { inner_->shutdownWrite(); }
    void close() noexcept override { inner_->close(); }

private:
    std::unique_ptr<Transport> inner_;
    std::string taken_;
    std::size_t pos_ = 0;
};

class PrefaceSniffer final : public std::enable_shared_from_this<PrefaceSniffer>,
                             public DeadlineOwner {
public:
    PrefaceSniffer(std::unique_ptr<Transport> t, const Router& router, std::string peer,
                   Timeouts limits)
        : t_(std::move(t)), router_(router), peer_(std::move(peer)), limits_(limits),
          timer_(t_->socket().get_executor()), deadline_(*t_, *this) {}

    // The header limit runs from the connection's start, the choice included.
    void deadlinePassed() noexcept override {
        logExpiry(limits_, peer_, deadline_.tag());
        finish(Choice::Close);
    }

    void start(std::chrono::milliseconds wait) {
        deadline_.set(limits_.header, kHeaderLimit);
        timer_.expires_after(wait);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec && self->t_) {
                self->run(Choice::Http1); // nothing decided in time
            }
        });
        run(Choice::Undecided);
    }

private:
    enum class Choice { Undecided, Http1, Http2, Close };

    // Nothing may escape into the worker's event loop: a failure here ends
    // this connection only.
    void run(Choice choice) noexcept {
        try {
            if (choice == Choice::Undecided) {
                choice = step();
            }
            if (choice != Choice::Undecided) {
                finish(choice);
            }
        } catch (...) {
            finish(Choice::Close);
        }
    }

    // Reads until the bytes so far differ from the preface or make it whole;
    // Undecided while waiting for more.
    Choice step() {
        while (len_ < buf_.size()) {
            IoResult r = t_->read({buf_.data() + len_, buf_.size() - len_});
            if (r.status == IoStatus::WantRead) {
                wait();
                return Choice::Undecided;
            }
            if (r.status != IoStatus::Ok || r.bytes == 0) {
                return Choice::Close;
            }
            len_ += r.bytes;
            if (std::memcmp(buf_.data(), kHttp2Preface.data(), len_) != 0) {
                return Choice::Http1;
            }
        }
        return Choice::Http2;
    }

    void wait() {
        t_->socket().async_wait(boost::asio::ip::tcp::socket::wait_read,
                                [self = shared_from_this()](boost::system::error_code ec) {
                                    if (self->t_) { // not handed over or closed meanwhile
                                        self->run(ec ? Choice::Close : Choice::Undecided);
                                    }
                                });
    }

    void finish(Choice choice) noexcept {
        if (!t_) {
            return;
        }
        boost::system::error_code ignored;
        t_->socket().cancel(ignored); // a wait still pending ends without effect
        try {
            timer_.cancel();
        } catch (...) {
            // Its handler finds the transport gone.
        }
        deadline_.clear();
        std::unique_ptr<Transport> t = std::move(t_);
        if (choice == Choice::Close) {
            t->close();
            return;
        }
        try {
            auto replay = std::make_unique<ReplayTransport>(
                std::move(t), std::string_view(reinterpret_cast<const char*>(buf_.data()), len_));
            ProtocolSignal signal;
            signal.source = ProtocolSignal::Source::Preface;
            signal.http2Preface = choice == Choice::Http2;
            startProtocol(std::move(replay), signal, router_, std::move(peer_), limits_);
        } catch (...) {
            // Out of memory: the connection is dropped; its socket closes
            // with whichever owner it had reached.
        }
    }

    std::unique_ptr<Transport> t_; // null once handed over or closed
    const Router& router_;
    std::string peer_;
    Timeouts limits_;
    boost::asio::steady_timer timer_;
    Deadline deadline_;
    std::array<std::byte, kHttp2Preface.size()> buf_{};
    std::size_t len_ = 0;
};

} // namespace

void startPlainConnection(std::unique_ptr<Transport> t, const Router& router, std::string peer,
                          std::chrono::milliseconds wait, Timeouts limits) {
    std::make_shared<PrefaceSniffer>(std::move(t), router, std::move(peer), limits)->start(wait);
}

} // namespace lumbra::http
