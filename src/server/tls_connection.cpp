// The HTTPS accept path: the TLS handshake runs step by step on the
// connection's worker, waiting for readiness with async_wait, and then the
// connection is handed to HTTP/2 or HTTP/1.1 as ALPN decided.

#include "server/tls_connection.hpp"

#include "common/log.hpp"
#include "net/tls.hpp"
#include "net/tls_transport.hpp"
#include "server/protocol.hpp"

#include <memory>
#include <string>
#include <utility>

namespace lumbra::http {
namespace {

void logHandshakeError(const std::string& peer, std::string_view reason) noexcept {
    try {
        std::string msg = "http: TLS handshake error from ";
        msg.append(peer).append(": ").append(reason);
        log::line(msg);
    } catch (...) {
        // Out of memory: the line is lost, the other connections go on.
    }
}

class TlsHandshake final : public std::enable_shared_from_this<TlsHandshake>, public DeadlineOwner {
public:
    TlsHandshake(std::unique_ptr<TlsTransport> t, const Router& router, std::string peer,
                 Timeouts limits)
        : t_(std::move(t)), router_(router), peer_(std::move(peer)), limits_(limits),
          deadline_(*t_, *this) {
        deadline_.set(limits_.handshake, kHandshakeLimit);
    }

    // Too slow: the socket closes, and the wait ends quietly.
    void deadlinePassed() noexcept override {
        if (!t_) {
            return;
        }
        expired_ = true;
        logExpiry(limits_, peer_, deadline_.tag());
        t_->close();
    }

    // Nothing may escape into the worker's event loop: a failure here ends
    // this connection only.
    void step() noexcept {
        try {
            advance();
        } catch (...) {
            logHandshakeError(peer_, "out of memory");
            if (t_) {
                t_->close();
            }
        }
    }

private:
    void advance() {
        std::string reason;
        IoResult r = t_->handshake(reason);
        switch (r.status) {
        case IoStatus::Ok:
            finish();
            return;
        case IoStatus::WantRead:
            wait(boost::asio::ip::tcp::socket::wait_read);
            return;
        case IoStatus::WantWrite:
            wait(boost::asio::ip::tcp::socket::wait_write);
            return;
        case IoStatus::Eof:
        case IoStatus::Error:
            logHandshakeError(peer_, reason);
            t_->close();
            return;
        }
    }

    void wait(boost::asio::ip::tcp::socket::wait_type type) {
        t_->socket().async_wait(type, [self = shared_from_this()](boost::system::error_code ec) {
            if (self->expired_) {
                return;
            }
            if (ec) {
                logHandshakeError(self->peer_, ec.message());
                self->t_->close();
                return;
            }
            self->step();
        });
    }

    void finish() {
        deadline_.clear();
        ProtocolSignal signal;
        signal.source = ProtocolSignal::Source::Alpn;
        signal.tls = t_.get();
        startProtocol(std::move(t_), signal, router_, std::move(peer_), limits_);
    }

    std::unique_ptr<TlsTransport> t_;
    const Router& router_;
    std::string peer_;
    Timeouts limits_;
    Deadline deadline_;
    bool expired_ = false;
};

} // namespace

// The SSL object keeps its own reference to the context, so `ctx` need not
// outlive this call.
void startTlsConnection(
    boost::asio::ip::tcp::socket socket,
    std::shared_ptr<TlsContext> ctx, // NOLINT(performance-unnecessary-value-param)
    const Router& router, std::string peer, std::atomic<std::int64_t>* openGauge, Timeouts limits,
    Arrival arrival) {
    std::string reason;
    auto t = TlsTransport::create(std::move(socket), *ctx, reason);
    if (!t) {
        logHandshakeError(peer, reason);
        return;
    }
    t->arrive(std::move(arrival));
    if (openGauge != nullptr) {
        t->countIn(*openGauge);
    }
    std::make_shared<TlsHandshake>(std::move(t), router, std::move(peer), limits)->step();
}

} // namespace lumbra::http
