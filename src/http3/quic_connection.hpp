#pragma once

// One QUIC connection carrying HTTP/3: the ngtcp2 connection, its TLS
// session and the nghttp3 session over it, on its worker's thread. Requests
// run on the router as soon as their fields are complete; bodies stream
// from the exchange's parts through the stream's ring.

#include "http3/quic_worker.hpp"
#include "net/deadline.hpp"
#include "net/quic_tls.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <string>
#include <sys/socket.h>
#include <vector>

struct nghttp3_conn;

namespace lumbra::http {

struct Http3Stream;

// Limits of one connection, announced in its transport parameters.
inline constexpr std::uint64_t kQuicMaxStreamsBidi = 100;
inline constexpr std::uint64_t kQuicStreamWindow = 64 * 1024;       // what a client may send
inline constexpr std::uint64_t kQuicConnectionWindow = 1024 * 1024; // on a stream / in all
inline constexpr std::size_t kQuicMaxUdpPayload = 1472;             // what we take in

class QuicConnection final : public DeadlineOwner {
public:
    // A connection for the client Initial `hd` from `peer`; `odcid` is the
    // client's first destination ID when a Retry came before (else null).
    static std::unique_ptr<QuicConnection> accept(QuicWorker& worker, const ngtcp2_pkt_hd& hd,
                                                  const ngtcp2_cid* odcid, const sockaddr* peer,
                                                  socklen_t peerLen);
    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    // A datagram for this connection; then sends what is due.
    void receive(const std::uint8_t* data, std::size_t len, const sockaddr* peer,
                 socklen_t peerLen) noexcept;
    // The endpoint stops: GOAWAY; once no request is open, the client is
    // given a moment to close first (see kCloseLinger), then we close.
    void shutdown() noexcept;
    void deadlinePassed() noexcept override;

    struct Callbacks;

private:
    explicit QuicConnection(QuicWorker& worker);

    void write() noexcept;
    void closeWith(int liberr, std::uint64_t appError, bool app) noexcept;
    void end() noexcept; // retired; no more packets
    void rearm() noexcept;
    // Stopping with no request open: when we close unless the client has
    // (at once when no response ended lately); UINT64_MAX otherwise.
    ngtcp2_tstamp closeAt() const noexcept;
    void onTimer() noexcept;
    int setupHttp3() noexcept;
    void consume(std::int64_t id, std::size_t n) noexcept;

    Http3Stream* openStream(std::int64_t id);
    void releaseStream(Http3Stream* s) noexcept;
    void dispatch(Http3Stream& s);
    void submitResponse(Http3Stream& s, bool head);
    void submitBare(Http3Stream& s, int status);
    // nghttp3's read_data: hands out ring bytes, filling the ring first.
    long readBody(Http3Stream& s, void* vec, std::size_t veccnt, std::uint32_t* flags) noexcept;
    void fillRing(Http3Stream& s) noexcept;
    void acked(Http3Stream& s, std::uint64_t n) noexcept;

    QuicWorker& worker_;
    ngtcp2_crypto_conn_ref ref_{};
    QuicTlsSession tls_;
    struct ConnFree {
        void operator()(ngtcp2_conn* p) const noexcept;
    };
    struct H3Free {
        void operator()(nghttp3_conn* p) const noexcept;
    };
    std::unique_ptr<ngtcp2_conn, ConnFree> conn_;
    std::unique_ptr<nghttp3_conn, H3Free> h3_;
    boost::asio::steady_timer timer_;
    Deadline deadline_;
    Timeouts limits_;

    sockaddr_storage peer_{};
    socklen_t peerLen_ = 0;
    std::string peerText_;
    std::vector<std::string> cids_; // registered with the worker
    std::vector<std::unique_ptr<Http3Stream>> streams_;
    std::vector<Http3Stream*> free_;
    std::size_t openStreams_ = 0;
    ngtcp2_tstamp lastStreamEnd_ = 0;    // when a response last ended
    std::vector<std::int64_t> resets_;   // bodies that came up short
    std::vector<std::int64_t> deferred_; // generated bodies that had nothing yet
    ngtcp2_connection_close_error pendingClose_{};
    bool hasPendingClose_ = false;
    bool ended_ = false;
    bool shuttingDown_ = false;
    bool goAwayAfterRead_ = false;
    bool counted_ = false;
    bool deferPosted_ = false;
    // False once the connection is gone: timer and posted handlers that
    // were already queued check it first.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::string nvText_;
    std::vector<std::size_t> nvOffsets_;
};

} // namespace lumbra::http
