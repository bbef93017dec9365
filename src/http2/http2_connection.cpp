// The socket end of HTTP/2: drives an Http2ServerSession over a transport
// on the connection's worker thread.

#include "http2/http2_connection.hpp"

#include "common/log.hpp"
#include "common/metrics.hpp"
#include "net/buffer_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace lumbra::http {
namespace {

// How long a connection that sent its final GOAWAY stays open, so that
// frames already in flight from the client do not turn into a reset.
constexpr auto kLinger = std::chrono::seconds(1);
// Then the sending side ends and input is read and dropped until the client
// closes, or until this much more has arrived: closing a socket with unread
// input resets it, and a reset destroys responses still on their way.
constexpr std::size_t kMaxDrainBytes = std::size_t{4} * 1024 * 1024;

constexpr std::size_t kReadChunk = 16384;
using InputPool = ThreadBufferPool<kReadChunk, 16>;
// While output is blocked, input is read only as long as fewer frames than
// this wait in the session's queue (SETTINGS and PING acknowledgements,
// response headers).
constexpr std::size_t kMaxBacklogWhileBlocked = 64;
// Read/write rounds per wake-up before yielding to other connections.
constexpr int kRoundsPerWakeup = 16;

// Drives one session over a transport on the connection's worker: reads
// while output is flowing, writes as the socket allows, never blocks.
class Http2Connection final : public std::enable_shared_from_this<Http2Connection>,
                              public DeadlineOwner {
public:
    Http2Connection(std::unique_ptr<Transport> t, std::unique_ptr<Http2ServerSession> s,
                    std::string peer, Timeouts limits)
        : t_(std::move(t)), s_(std::move(s)), timer_(t_->socket().get_executor()),
          peer_(std::move(peer)), limits_(limits), deadline_(*t_, *this) {
        deadline_.set(limits_.header, kHeaderLimit);
    }

    // Runs on every wake-up. Nothing may escape into the worker's event
    // loop: a failure here ends this connection only.
    void run() noexcept {
        try {
            step();
            retime();
        } catch (...) {
            shutdown();
        }
    }

    // A limit passed: GOAWAY, as much of it as the socket takes now, and
    // the end.
    void deadlinePassed() noexcept override {
        if (closed_) {
            return;
        }
        logExpiry(limits_, peer_, deadline_.tag());
        if (!lingering_ && s_->goAway() && s_->produce()) {
            auto out = s_->output();
            iovec v{const_cast<std::byte*>(out.data()), out.size()};
            t_->writev({&v, 1}, false);
        }
        shutdown();
    }

private:
    // The limit for what the connection waits for now, started afresh when
    // that changes: the first request, then no stream open (idle), then
    // streams open (the send limit, moved on by every write).
    void retime() noexcept {
        if (closed_) {
            return;
        }
        DeadlineLimit want = kIdleLimit;
        if (!lingering_ && (s_->openStreams() > 0 || blocked_)) {
            want = kSendLimit;
            served_ = true;
        } else if (!served_ && !lingering_) {
            want = kHeaderLimit;
        }
        if (want != deadline_.tag() || !deadline_.isSet()) {
            const std::uint32_t limit = want == kSendLimit   ? limits_.send
                                        : want == kIdleLimit ? limits_.idle
                                                             : limits_.header;
            // Set even without a limit: the tag tells the descriptor
            // shortage which connections may be closed.
            if (limit != 0 || deadline_.isSet() || want != deadline_.tag()) {
                deadline_.set(limit, want);
            }
        }
        if (s_ && s_->paceWait() != 0) {
            paceLater(s_->paceWait());
        }
        if (s_ && s_->resumeDeferred()) {
            // A body held back to let others run continues on the next turn.
            boost::asio::post(t_->socket().get_executor(),
                              [self = shared_from_this()] { self->run(); });
        }
    }

    void step() {
        if (closed_) {
            return;
        }
        bool drained = false; // the last read of this turn emptied the socket
        for (int round = 0; round < kRoundsPerWakeup; ++round) {
            if (!flush()) {
                return;
            }
            if (!lingering_ && s_->output().empty() && !s_->wantWrite()) {
                if (s_->closing()) {
                    startLinger();
                } else if (!s_->wantRead()) {
                    drain();
                    return;
                }
            }
            // Keep reading while output waits for the socket, so a client that
            // sends before it reads cannot wedge the connection, but only while
            // the frames queued for sending stay few.
            if (readBlocked_ || (blocked_ && s_->outboundBacklog() >= kMaxBacklogWhileBlocked)) {
                return;
            }
            if (drained) {
                // A read now would only find the socket empty: wait for more.
                readBlocked_ = true;
                arm(boost::asio::ip::tcp::socket::wait_read);
                return;
            }
            // The read buffer is the thread's: nghttp2 takes what was read
            // before the next read, so an idle connection holds none.
            const InputPool::Lease in = InputPool::lease();
            if (!in) {
                shutdown();
                return;
            }
            IoResult r = t_->read({in.get(), kReadChunk});
            switch (r.status) {
            case IoStatus::Ok:
                if (r.bytes == 0) {
                    readBlocked_ = true;
                    arm(boost::asio::ip::tcp::socket::wait_read);
                    return;
                }
                if (draining_) {
                    if (r.bytes >= drainLeft_) {
                        shutdown();
                        return;
                    }
                    drainLeft_ -= r.bytes;
                    break;
                }
                if (!lingering_ && !s_->receive({in.get(), r.bytes})) {
                    shutdown();
                    return;
                }
                drained = !t_->mayHaveInput();
                break;
            case IoStatus::WantRead:
                readBlocked_ = true;
                arm(boost::asio::ip::tcp::socket::wait_read);
                return;
            case IoStatus::WantWrite:
                readBlocked_ = true;
                arm(boost::asio::ip::tcp::socket::wait_write);
                return;
            case IoStatus::Eof:
            case IoStatus::Error:
                shutdown();
                return;
            }
        }
        // Still busy: let the worker's other connections have a turn.
        boost::asio::post(t_->socket().get_executor(),
                          [self = shared_from_this()] { self->run(); });
    }

    // Writes output until none is left or the socket is full. False when the
    // connection has ended.
    bool flush() {
        if (blocked_) {
            return true;
        }
        for (;;) {
            if (s_->output().empty()) {
                if (lingering_) {
                    return true;
                }
                if (!s_->produce()) {
                    shutdown();
                    return false;
                }
                if (s_->output().empty()) {
                    return true;
                }
            }
            auto out = s_->output();
            iovec v{const_cast<std::byte*>(out.data()), out.size()};
            IoResult r = t_->writev({&v, 1}, false);
            switch (r.status) {
            case IoStatus::Ok:
                if (r.bytes == 0) {
                    blocked_ = true;
                    arm(boost::asio::ip::tcp::socket::wait_write);
                    return true;
                }
                deadline_.progress();
                s_->consume(r.bytes);
                metrics::countResponseBytes(r.bytes);
                break;
            case IoStatus::WantWrite:
                blocked_ = true;
                arm(boost::asio::ip::tcp::socket::wait_write);
                return true;
            case IoStatus::WantRead:
                blocked_ = true;
                arm(boost::asio::ip::tcp::socket::wait_read);
                return true;
            case IoStatus::Eof:
            case IoStatus::Error:
                shutdown();
                return false;
            }
        }
    }

    void arm(boost::asio::ip::tcp::socket::wait_type type) {
        bool& armed = type == boost::asio::ip::tcp::socket::wait_read ? readArmed_ : writeArmed_;
        if (armed) {
            return;
        }
        armed = true;
        t_->socket().async_wait(type,
                                [self = shared_from_this(), &armed](boost::system::error_code ec) {
                                    armed = false;
                                    if (self->closed_) {
                                        return;
                                    }
                                    if (ec) {
                                        self->shutdown();
                                        return;
                                    }
                                    // Either readiness may unblock either side under
                                    // TLS; a retry that finds nothing costs one call.
                                    self->blocked_ = false;
                                    self->readBlocked_ = false;
                                    self->run();
                                });
    }

    // Paced streams wait their turn on a timer of the connection's own, made
    // when a body first waits; an earlier wake-up already armed stands.
    void paceLater(std::int64_t ns) {
        const auto at = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
        if (!paceTimer_) {
            paceTimer_ = std::make_unique<boost::asio::steady_timer>(t_->socket().get_executor());
        } else if (paceArmed_ && paceTimer_->expiry() <= at) {
            return;
        }
        paceArmed_ = true;
        paceTimer_->expires_at(at);
        paceTimer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->closed_) {
                return;
            }
            self->paceArmed_ = false;
            self->s_->resumePaced();
            self->run();
        });
    }

    void startLinger() {
        lingering_ = true;
        timer_.expires_after(kLinger);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) {
                self->drain();
            }
        });
    }

    // Everything has been written: end the sending side (the client reads
    // what is still on its way, then the end) and wait for the client to
    // close, dropping what it sends meanwhile.
    void drain() noexcept {
        if (closed_ || draining_) {
            return;
        }
        lingering_ = true;
        draining_ = true;
        drainLeft_ = kMaxDrainBytes;
        t_->shutdownWrite();
        run();
    }

    void shutdown() noexcept {
        if (closed_) {
            return;
        }
        closed_ = true;
        try {
            timer_.cancel();
            if (paceTimer_) {
                paceTimer_->cancel();
            }
        } catch (...) {
            // The timer's handler checks closed_ when it runs.
        }
        t_->close();
        s_.reset(); // abandoned streams release their files and log now
    }

    std::unique_ptr<Transport> t_;
    std::unique_ptr<Http2ServerSession> s_;
    boost::asio::steady_timer timer_;
    std::unique_ptr<boost::asio::steady_timer> paceTimer_;
    bool paceArmed_ = false;
    bool blocked_ = false;     // output waits for the socket
    bool readBlocked_ = false; // input waits for the socket
    bool readArmed_ = false;
    bool writeArmed_ = false;
    bool lingering_ = false;
    bool draining_ = false;
    std::size_t drainLeft_ = 0;
    bool closed_ = false;
    std::string peer_;
    Timeouts limits_;
    Deadline deadline_;
    bool served_ = false; // a stream was opened: the header limit is over
};

} // namespace

void startHttp2Session(std::unique_ptr<Transport> t, const Router& router, std::string peer,
                       Http2Options options, Timeouts limits) {
    options.downloadRate = limits.downloadRate;
    auto s = Http2ServerSession::create(router, peer, options);
    if (!s) {
        log::line(s.error().message);
        t->close();
        return;
    }
    std::make_shared<Http2Connection>(std::move(t), std::move(*s), std::move(peer), limits)->run();
}

} // namespace lumbra::http
