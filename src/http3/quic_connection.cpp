/*
 * Runs one QUIC connection on the server side and the HTTP/3 session on top of it, tying ngtcp2,
 * nghttp3 and the worker together. A packet enters through receive(), ngtcp2 hands stream bytes to
 * nghttp3, and the decoded request is dispatched and answered from inside those callbacks.
 * Outgoing bytes leave in write(), which pulls body data through readBody() and each stream's ring
 * and finishes by arming the timer. Work that must not happen inside a callback is noted in
 * resets_, deferred_ and goAwayAfterRead_ and done later. Closing goes through end(), after which
 * the entry points return at once.
 */
#include "http3/quic_connection.hpp"

#include "common/event_turn.hpp"
#include "common/log.hpp"
#include "common/metrics.hpp"
#include "http/date_cache.hpp"
#include "http/request_target.hpp"
#include "http/response_head.hpp"
#include "http/stream_request.hpp"
#include "http3/http3_stream.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <nghttp3/nghttp3.h>
#include <optional>
#include <sys/random.h>
#include <utility>

namespace lumbra::http {
namespace {

// Packets written per call before the connection yields (and paces).
constexpr std::size_t kMaxPacketsPerWrite = 32;
// Also caps the packets of one run: at 1200 bytes a packet, 65536 / 1200 leaves room for 54. The
// buffer belongs to the thread, so its content has to be sent before another connection on that
// thread builds packets.
constexpr std::size_t kSendBuffer = 64 * 1024;
// The packets one write builds go out together: GSO wants them in one run.
thread_local std::uint8_t sendBuf[kSendBuffer];
// A stopping connection whose last response ended this recently waits this
// long for the client to close it: a client may still hold the response's
// tail unread in its buffers, and some drop those when the connection
// closes under them.
constexpr ngtcp2_tstamp kCloseLinger = 2 * NGTCP2_SECONDS;

// Nanoseconds on the steady clock. rearm() turns ngtcp2's expiry times back into time points of
// the same clock, so both have to keep this epoch and unit.
ngtcp2_tstamp now() noexcept {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// An IPv4 client on a dual-stack socket shows up as a v4-mapped IPv6 address. Its last four bytes,
// from offset 12, are printed as plain IPv4, so the client reads the same in the log on either
// kind of socket. Real IPv6 addresses get brackets to set their colons apart from the port's.
std::string formatPeer(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    std::string s;
    if (sa->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
            s.append(buf);
        } else {
            inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
            s.append("[").append(buf).append("]");
        }
        s.append(":").append(std::to_string(ntohs(a->sin6_port)));
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        s.append(buf).append(":").append(std::to_string(ntohs(a->sin_port)));
    }
    return s;
}

// HTTP/3 requires field names in lower case. Only A to Z change, whatever the locale, and other
// bytes stay as they are.
void lowerAscii(std::string& name) noexcept {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
}

// The view borrows the buffer and takes no reference, so it holds only as long as nghttp3 keeps
// the rcbuf, which here means within the callback.
std::string_view rcbufView(nghttp3_rcbuf* b) noexcept {
    const nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
    return {reinterpret_cast<const char*>(v.base), v.len};
}

// The low two bits of a QUIC stream ID give its initiator and direction. IDs 0, 4 and 8 are
// bidirectional streams opened by the client; 1, 2 and 3 are the first of the other kinds.
bool isClientBidi(std::int64_t id) noexcept {
    return (id & 0x3) == 0;
}

} // namespace

// The ngtcp2 and nghttp3 callbacks, with access to the connection.
struct QuicConnection::Callbacks {
    static QuicConnection& self(void* user) { return *static_cast<QuicConnection*>(user); }

    // The TLS glue finds the connection through this reference. It reads conn_ at the time of the
    // call, so conn_ has to be set before the handshake starts.
    static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<QuicConnection*>(ref->user_data)->conn_.get();
    }

    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on until
    // dest is full. The callback returns nothing and so cannot report a failure.
    static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* /*ctx*/) {
        while (len > 0) {
            const ssize_t n = ::getrandom(dest, len, 0);
            if (n <= 0) {
                continue;
            }
            dest += n;
            len -= static_cast<std::size_t>(n);
        }
    }

    // Gives ngtcp2 a further connection ID with its reset token and routes packets bearing it to
    // this connection. The ID goes into cids_ before it is registered, because end() walks cids_
    // to unregister. Exceptions stop here: they must not unwind through the C library.
    static int newConnectionId(ngtcp2_conn* /*conn*/, ngtcp2_cid* cid, std::uint8_t* token,
                               std::size_t cidlen, void* user) {
        QuicConnection& c = self(user);
        if (cidlen != kQuicCidLength) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        c.worker_.newCid(cid->data);
        cid->datalen = kQuicCidLength;
        if (!c.worker_.resetToken(cid->data, cid->datalen, token)) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        try {
            c.cids_.emplace_back(reinterpret_cast<const char*>(cid->data), cid->datalen);
            c.worker_.registerCid(c.cids_.back(), &c);
        } catch (...) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    // Undoes newConnectionId(): both the worker's routing entry and the copy in cids_ go, so that
    // end() does not later unregister an ID that is no longer ours.
    static int removeConnectionId(ngtcp2_conn* /*conn*/, const ngtcp2_cid* cid, void* user) {
        QuicConnection& c = self(user);
        const std::string_view key(reinterpret_cast<const char*>(cid->data), cid->datalen);
        c.worker_.unregisterCid(key);
        auto it = std::find(c.cids_.begin(), c.cids_.end(), key);
        if (it != c.cids_.end()) {
            c.cids_.erase(it);
        }
        return 0;
    }

    static int handshakeCompleted(ngtcp2_conn* /*conn*/, void* user) {
        return self(user).setupHttp3() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }

    // Feeds received stream bytes to nghttp3. Stream data may come before handshakeCompleted() has
    // run, so the HTTP/3 session is set up here if need be.
    static int recvStreamData(ngtcp2_conn* /*conn*/, std::uint32_t flags, std::int64_t id,
                              std::uint64_t /*offset*/, const std::uint8_t* data, std::size_t len,
                              void* user, void* /*stream*/) {
        QuicConnection& c = self(user);
        if (!c.h3_ && c.setupHttp3() != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        const nghttp3_ssize n = nghttp3_conn_read_stream(
            c.h3_.get(), id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0 ? 1 : 0);
        if (n < 0) {
            // The callback can return no more than a general failure, so the precise HTTP/3 error
            // is put aside. receive() then sees the failure and calls closeWith(), which prefers
            // this stored error.
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_set_application_error(
                &ccerr, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), nullptr, 0);
            c.pendingClose_ = ccerr;
            c.hasPendingClose_ = true;
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // The count n leaves out the body bytes passed to h3RecvData() and the bytes nghttp3 holds
        // back, which h3DeferredConsume() reports later. Crediting n here and the rest there opens
        // the window once per byte.
        c.consume(id, static_cast<std::size_t>(n));
        return 0;
    }

    static int ackedStreamData(ngtcp2_conn* /*conn*/, std::int64_t id, std::uint64_t /*offset*/,
                               std::uint64_t len, void* user, void* /*stream*/) {
        QuicConnection& c = self(user);
        if (c.h3_ && nghttp3_conn_add_ack_offset(c.h3_.get(), id, len) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    // nghttp3 is told first, and its h3StreamClose() callback recycles the stream record. A stream
    // nghttp3 does not know is no error.
    static int streamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                           std::uint64_t appError, void* user, void* /*stream*/) {
        QuicConnection& c = self(user);
        if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) == 0) {
            appError = NGHTTP3_H3_NO_ERROR;
        }
        if (c.h3_) {
            const int rv = nghttp3_conn_close_stream(c.h3_.get(), id, appError);
            if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
                return NGTCP2_ERR_CALLBACK_FAILURE;
            }
        }
        // A finished client request gives back one stream of credit. Without it the client would
        // run out after its initial kQuicMaxStreamsBidi streams.
        if (isClientBidi(id)) {
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        }
        return 0;
    }

    static int streamReset(ngtcp2_conn* /*conn*/, std::int64_t id, std::uint64_t /*finalSize*/,
                           std::uint64_t /*appError*/, void* user, void* /*stream*/) {
        QuicConnection& c = self(user);
        if (c.h3_ && nghttp3_conn_shutdown_stream_read(c.h3_.get(), id) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int streamStopSending(ngtcp2_conn* /*conn*/, std::int64_t id, std::uint64_t /*appError*/,
                                 void* user, void* /*stream*/) {
        QuicConnection& c = self(user);
        if (c.h3_ && nghttp3_conn_shutdown_stream_read(c.h3_.get(), id) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    // Keeps nghttp3's idea of the client's stream limit in step with ngtcp2's, as the limit grows
    // with each credit given in streamClose().
    static int extendMaxRemoteStreamsBidi(ngtcp2_conn* /*conn*/, std::uint64_t max, void* user) {
        QuicConnection& c = self(user);
        if (c.h3_) {
            nghttp3_conn_set_max_client_streams_bidi(c.h3_.get(), max);
        }
        return 0;
    }

    // The client has opened the stream's window again, so the stream that write() blocked on
    // NGTCP2_ERR_STREAM_DATA_BLOCKED can be scheduled once more.
    static int extendMaxStreamData(ngtcp2_conn* /*conn*/, std::int64_t id, std::uint64_t /*max*/,
                                   void* user, void* /*stream*/) {
        QuicConnection& c = self(user);
        if (c.h3_ && nghttp3_conn_unblock_stream(c.h3_.get(), id) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    // nghttp3

    static int h3Acked(nghttp3_conn* /*h3*/, std::int64_t /*id*/, std::uint64_t len, void* user,
                       void* stream) {
        // Here len counts body bytes alone, without the frame headers and field section that
        // ackedStreamData() passes in, so it can be added straight to the ring's offsets.
        if (stream != nullptr) {
            self(user).acked(*static_cast<Http3Stream*>(stream), len);
        }
        return 0;
    }

    static int h3StreamClose(nghttp3_conn* /*h3*/, std::int64_t /*id*/, std::uint64_t /*code*/,
                             void* user, void* stream) {
        if (stream != nullptr) {
            self(user).releaseStream(static_cast<Http3Stream*>(stream));
        }
        return 0;
    }

    static int h3RecvData(nghttp3_conn* /*h3*/, std::int64_t id, const std::uint8_t* /*data*/,
                          std::size_t len, void* user, void* /*stream*/) {
        // Request bodies are not used; their bytes only open the window.
        self(user).consume(id, len);
        return 0;
    }

    static int h3DeferredConsume(nghttp3_conn* /*h3*/, std::int64_t id, std::size_t n, void* user,
                                 void* /*stream*/) {
        self(user).consume(id, n);
        return 0;
    }

    // Takes a stream record and attaches it as nghttp3's user data for the stream. The later
    // callbacks get the record through that pointer, and those that read it treat null as a stream
    // without one.
    static int h3BeginHeaders(nghttp3_conn* h3, std::int64_t id, void* user, void* /*stream*/) {
        QuicConnection& c = self(user);
        Http3Stream* s = nullptr;
        try {
            s = c.openStream(id);
        } catch (...) {
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        nghttp3_conn_set_stream_user_data(h3, id, s);
        return 0;
    }

    // Collects one decoded field. Once the request is too large or dispatched, further fields are
    // skipped without an error, so the connection and its other streams carry on.
    static int h3RecvHeader(nghttp3_conn* /*h3*/, std::int64_t /*id*/, std::int32_t token,
                            nghttp3_rcbuf* name, nghttp3_rcbuf* value, std::uint8_t /*flags*/,
                            void* /*user*/, void* stream) {
        auto* s = static_cast<Http3Stream*>(stream);
        if (s == nullptr || s->tooLarge || s->dispatched) {
            return 0;
        }
        const std::string_view n = rcbufView(name);
        const std::string_view v = rcbufView(value);
        s->fieldBytes += n.size() + v.size() + 32;
        if (s->fieldBytes > kHttp3MaxFieldSection) {
            s->tooLarge = true;
            return 0;
        }
        auto* vp = reinterpret_cast<const std::uint8_t*>(v.data());
        try {
            switch (token) {
            case NGHTTP3_QPACK_TOKEN__METHOD:
                s->method = s->store(vp, v.size());
                s->hasMethod = true;
                return 0;
            case NGHTTP3_QPACK_TOKEN__AUTHORITY:
                s->authority = s->store(vp, v.size());
                s->hasAuthority = true;
                return 0;
            case NGHTTP3_QPACK_TOKEN__PATH:
                s->path = s->store(vp, v.size());
                s->hasPath = true;
                return 0;
            default:
                break;
            }
            // Pseudo-fields other than the three above, such as :scheme, are left out of the
            // ordinary fields.
            if (!n.empty() && n[0] == ':') {
                return 0;
            }
            Http3Stream::FieldRef f;
            f.name = s->store(reinterpret_cast<const std::uint8_t*>(n.data()), n.size());
            f.value = s->store(vp, v.size());
            s->refs.push_back(f);
        } catch (...) {
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    // The request is answered as soon as its fields are complete; a body is not waited for. This
    // runs inside receive(), whose closing write() sends what dispatch() submitted.
    static int h3EndHeaders(nghttp3_conn* /*h3*/, std::int64_t /*id*/, int /*fin*/, void* user,
                            void* stream) {
        auto* s = static_cast<Http3Stream*>(stream);
        if (s == nullptr || s->dispatched) {
            return 0;
        }
        try {
            self(user).dispatch(*s);
        } catch (...) {
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    // nghttp3 wants no more input on this stream. ngtcp2 may have closed it already, so an unknown
    // stream counts as done; the same holds in h3ResetStream().
    static int h3StopSending(nghttp3_conn* /*h3*/, std::int64_t id, std::uint64_t code, void* user,
                             void* /*stream*/) {
        QuicConnection& c = self(user);
        const int rv = ngtcp2_conn_shutdown_stream_read(c.conn_.get(),
#if NGTCP2_VERSION_NUM >= 0x010000
                                                        0,
#endif
                                                        id, code);
        return rv != 0 && rv != NGTCP2_ERR_STREAM_NOT_FOUND ? NGHTTP3_ERR_CALLBACK_FAILURE : 0;
    }

    static int h3ResetStream(nghttp3_conn* /*h3*/, std::int64_t id, std::uint64_t code, void* user,
                             void* /*stream*/) {
        QuicConnection& c = self(user);
        const int rv = ngtcp2_conn_shutdown_stream_write(c.conn_.get(),
#if NGTCP2_VERSION_NUM >= 0x010000
                                                         0,
#endif
                                                         id, code);
        return rv != 0 && rv != NGTCP2_ERR_STREAM_NOT_FOUND ? NGHTTP3_ERR_CALLBACK_FAILURE : 0;
    }

    static nghttp3_ssize h3ReadData(nghttp3_conn* /*h3*/, std::int64_t /*id*/, nghttp3_vec* vec,
                                    std::size_t veccnt, std::uint32_t* flags, void* user,
                                    void* stream) {
        auto* s = static_cast<Http3Stream*>(stream);
        // Without a record there is no body to read, so the stream is ended cleanly with no bytes.
        if (s == nullptr) {
            *flags |= NGHTTP3_DATA_FLAG_EOF;
            return 0;
        }
        return self(user).readBody(*s, vec, veccnt, flags);
    }
};

QuicConnection::QuicConnection(QuicWorker& worker)
    : worker_(worker), timer_(worker.ctx), deadline_(worker.ctx.get_executor(), *this),
      limits_(worker.shared.timeouts()) {}

// The HTTP/3 session goes first, as it holds pointers to the stream records. Streams still open
// are then released by hand, so that their log lines are written, and the QUIC connection follows.
QuicConnection::~QuicConnection() {
    *alive_ = false; // handlers still queued for this connection do nothing
    h3_.reset();
    for (auto& s : streams_) {
        if (s->id >= 0) {
            releaseStream(s.get());
        }
    }
    conn_.reset();
    // counted_ is set only where accept() raised the gauge, so a connection that failed during
    // setup does not lower it.
    if (counted_ && worker_.shared.openGauge != nullptr) {
        worker_.shared.openGauge->fetch_sub(1, std::memory_order_relaxed);
    }
}

void QuicConnection::ConnFree::operator()(ngtcp2_conn* p) const noexcept {
    ngtcp2_conn_del(p);
}

void QuicConnection::H3Free::operator()(nghttp3_conn* p) const noexcept {
    nghttp3_conn_del(p);
}

// Builds a connection from a client's first packet, or returns null if a step fails. The IDs are
// registered and the gauge raised last, so a failed attempt leaves no routing entry to a destroyed
// object. The object is on the heap from the start because ref_ and the library callbacks keep its
// address.
std::unique_ptr<QuicConnection> QuicConnection::accept(QuicWorker& worker, const ngtcp2_pkt_hd& hd,
                                                       const ngtcp2_cid* odcid,
                                                       const sockaddr* peer, socklen_t peerLen) {
    std::unique_ptr<QuicConnection> c(new QuicConnection(worker));
    std::memcpy(&c->peer_, peer, peerLen);
    c->peerLen_ = peerLen;
    c->peerText_ = formatPeer(peer);
    c->ref_.get_conn = Callbacks::getConn;
    c->ref_.user_data = c.get();

    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = Callbacks::handshakeCompleted;
    cb.recv_stream_data = Callbacks::recvStreamData;
    cb.acked_stream_data_offset = Callbacks::ackedStreamData;
    cb.stream_close = Callbacks::streamClose;
    cb.stream_reset = Callbacks::streamReset;
    cb.stream_stop_sending = Callbacks::streamStopSending;
    cb.extend_max_remote_streams_bidi = Callbacks::extendMaxRemoteStreamsBidi;
    cb.extend_max_stream_data = Callbacks::extendMaxStreamData;
    cb.rand = Callbacks::rand;
    cb.get_new_connection_id = Callbacks::newConnectionId;
    cb.remove_connection_id = Callbacks::removeConnectionId;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    settings.max_window = kQuicConnectionWindow;
    settings.max_stream_window = kQuicStreamWindow;
    // A limit of 0 means none, which ngtcp2 expresses as UINT64_MAX; passing 0 seconds through
    // would expire the handshake at once. The idle limit below needs no such case, since in QUIC
    // an idle timeout of 0 already means disabled.
    settings.handshake_timeout = c->limits_.handshake != 0
                                     ? std::uint64_t{c->limits_.handshake} * NGTCP2_SECONDS
                                     : UINT64_MAX;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kQuicStreamWindow;
    params.initial_max_stream_data_bidi_remote = kQuicStreamWindow;
    params.initial_max_stream_data_uni = kQuicStreamWindow;
    params.initial_max_data = kQuicConnectionWindow;
    params.initial_max_streams_bidi = kQuicMaxStreamsBidi;
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = std::uint64_t{c->limits_.idle} * NGTCP2_SECONDS;
    params.max_udp_payload_size = kQuicMaxUdpPayload;
    params.active_connection_id_limit = 4;
    params.stateless_reset_token_present = 1;
    // A non-null odcid means the client came back after a Retry packet. The transport parameters
    // must then name the destination ID it used first and, as retry_scid, the one it uses now. The
    // client checks these against what it saw and drops the connection if they differ.
    if (odcid != nullptr) {
        params.original_dcid = *odcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
    } else {
        params.original_dcid = hd.dcid;
    }
#if NGTCP2_VERSION_NUM >= 0x010000
    params.original_dcid_present = 1;
#endif

    ngtcp2_cid scid;
    worker.newCid(scid.data);
    scid.datalen = kQuicCidLength;
    if (!worker.resetToken(scid.data, scid.datalen, params.stateless_reset_token)) {
        return nullptr;
    }

    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&worker.local);
    path.local.addrlen = worker.localLen;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->peer_);
    path.remote.addrlen = c->peerLen_;

    ngtcp2_conn* raw = nullptr;
    if (ngtcp2_conn_server_new(&raw, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                               nullptr, c.get()) != 0) {
        return nullptr;
    }
    c->conn_.reset(raw);

    // TLS is created after conn_ is in place, since its callbacks reach the connection through
    // ref_ and getConn().
    auto tls = QuicTlsSession::create(*worker.shared.credentials, &c->ref_);
    if (!tls) {
        return nullptr;
    }
    c->tls_ = std::move(*tls);
    ngtcp2_conn_set_tls_native_handle(raw, c->tls_.nativeHandle());

    // The client's first destination ID and ours both lead here.
    c->cids_.emplace_back(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
    c->cids_.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
    for (const auto& id : c->cids_) {
        worker.registerCid(id, c.get());
    }
    if (worker.shared.openGauge != nullptr) {
        worker.shared.openGauge->fetch_add(1, std::memory_order_relaxed);
        c->counted_ = true;
    }
    return c;
}

// Creates the HTTP/3 session once; later calls find h3_ set and return 0. It can be reached from
// the end of the handshake or from the first stream data. The server needs three unidirectional
// streams, one for control and two for QPACK, so it fails if the client allows fewer than 3.
int QuicConnection::setupHttp3() noexcept {
    if (h3_) {
        return 0;
    }
    if (ngtcp2_conn_get_streams_uni_left(conn_.get()) < 3) {
        return -1;
    }
    nghttp3_callbacks cb{};
    cb.acked_stream_data = Callbacks::h3Acked;
    cb.stream_close = Callbacks::h3StreamClose;
    cb.recv_data = Callbacks::h3RecvData;
    cb.deferred_consume = Callbacks::h3DeferredConsume;
    cb.begin_headers = Callbacks::h3BeginHeaders;
    cb.recv_header = Callbacks::h3RecvHeader;
    cb.end_headers = Callbacks::h3EndHeaders;
    cb.stop_sending = Callbacks::h3StopSending;
    cb.reset_stream = Callbacks::h3ResetStream;

    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    settings.max_field_section_size = kHttp3MaxFieldSection;
    settings.qpack_max_dtable_capacity = 4096;
    settings.qpack_blocked_streams = 100;

    nghttp3_conn* raw = nullptr;
    if (nghttp3_conn_server_new(&raw, &cb, &settings, nghttp3_mem_default(), this) != 0) {
        return -1;
    }
    h3_.reset(raw);
    // Without it, a client's PRIORITY_UPDATE for a stream beyond the
    // default count ends the connection with H3_ID_ERROR.
    nghttp3_conn_set_max_client_streams_bidi(raw, kQuicMaxStreamsBidi);

    std::int64_t ctrl = -1;
    std::int64_t enc = -1;
    std::int64_t dec = -1;
    if (ngtcp2_conn_open_uni_stream(conn_.get(), &ctrl, nullptr) != 0 ||
        nghttp3_conn_bind_control_stream(raw, ctrl) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_.get(), &enc, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_.get(), &dec, nullptr) != 0 ||
        nghttp3_conn_bind_qpack_streams(raw, enc, dec) != 0) {
        return -1;
    }
    // shutdown() may have come before the session existed and could not send GOAWAY then, so it is
    // made up for here.
    if (shuttingDown_) {
        nghttp3_conn_shutdown(raw);
    }
    return 0;
}

// QUIC counts received bytes against both the stream's window and the connection's, so both have
// to be opened. With the first alone, the connection window would run dry after enough requests
// and stall every stream.
void QuicConnection::consume(std::int64_t id, std::size_t n) noexcept {
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, n);
    ngtcp2_conn_extend_max_offset(conn_.get(), n);
}

void QuicConnection::receive(const std::uint8_t* data, std::size_t len, const sockaddr* peer,
                             socklen_t peerLen) noexcept {
    if (ended_) {
        return;
    }
    sockaddr_storage from{};
    std::memcpy(&from, peer, peerLen);
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&worker_.local);
    path.local.addrlen = worker_.localLen;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&from);
    path.remote.addrlen = peerLen;
    ngtcp2_pkt_info pi{};
    // The requests in this packet were read before now: work done from
    // here on may be shared among them.
    const event_turn::Arrived arrived(event_turn::noteRead());
    // Most of the work happens in this call: the callbacks decode requests, run handlers and
    // submit responses before it returns. Nothing is sent from within; write() follows below.
    const int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, data, len, now());
    if (rv != 0) {
        switch (rv) {
        // The peer has closed, or ngtcp2 wants the connection dropped, so it ends without a packet
        // of our own. Other errors are told to the client through closeWith().
        case NGTCP2_ERR_DRAINING:
        case NGTCP2_ERR_DROP_CONN:
            end();
            return;
        case NGTCP2_ERR_CRYPTO:
            closeWith(rv, ngtcp2_conn_get_tls_alert(conn_.get()), false);
            return;
        default:
            closeWith(rv, 0, false);
            return;
        }
    }
    if (goAwayAfterRead_) {
        goAwayAfterRead_ = false;
        shutdown();
        return;
    }
    write();
}

// Sends one CONNECTION_CLOSE if that is still allowed, then ends the connection either way. The
// error comes from the first that applies: the one stored by recvStreamData(), the HTTP/3 code if
// app is set, the TLS alert in code, or the library error liberr.
void QuicConnection::closeWith(int liberr, std::uint64_t code, bool app) noexcept {
    if (ended_) {
        return;
    }
    ngtcp2_connection_close_error ccerr;
    if (hasPendingClose_) {
        ccerr = pendingClose_;
    } else if (app) {
        ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
    } else if (liberr == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, static_cast<std::uint8_t>(code), nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    // In the closing and draining periods no new close packet may be started, so the connection
    // just ends.
    if (!ngtcp2_conn_is_in_closing_period(conn_.get()) &&
        !ngtcp2_conn_is_in_draining_period(conn_.get())) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
            conn_.get(), &ps.path, &pi, sendBuf, kQuicMaxUdpPayload, &ccerr, now());
        if (n > 0) {
            worker_.send(reinterpret_cast<const sockaddr*>(&peer_), peerLen_, sendBuf,
                         static_cast<std::size_t>(n), static_cast<std::size_t>(n));
        }
    }
    end();
}

// Stops timers and routing and hands the object to the worker. ended_ is set first, so calls that
// arrive afterwards, from a queued handler for one, return without touching the connection.
void QuicConnection::end() noexcept {
    if (ended_) {
        return;
    }
    ended_ = true;
    timer_.cancel();
    deadline_.clear();
    for (const auto& id : cids_) {
        worker_.unregisterCid(id);
    }
    cids_.clear();
    worker_.retire(this);
}

// Starts a graceful stop: GOAWAY tells the client to open no more requests, while open ones
// finish. closeAt() then decides when the connection goes. A repeated call does nothing.
void QuicConnection::shutdown() noexcept {
    if (ended_ || shuttingDown_) {
        return;
    }
    shuttingDown_ = true;
    if (h3_) {
        nghttp3_conn_shutdown(h3_.get());
    }
    write();
}

void QuicConnection::deadlinePassed() noexcept {
    if (ended_) {
        return;
    }
    logExpiry(limits_, peerText_, deadline_.tag());
    closeWith(0, NGHTTP3_H3_NO_ERROR, true);
}

// Builds packets into sendBuf and sends them in runs until there is nothing to send, ngtcp2 holds
// back or the batch is full. Afterwards it carries out the resets and resumptions noted on the way
// and arms the timer. It has to follow anything that may have queued output.
void QuicConnection::write() noexcept {
    if (ended_) {
        return;
    }
    const std::size_t maxPkt = std::min<std::size_t>(
        ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get()), kQuicMaxUdpPayload);
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_.get());
    // With a quantum of 12000 and packets of 1200 this allows 10; the ceiling is the smaller of 32
    // and 54, the packets that fit in sendBuf. The lower bound of 1 lets a quantum below one
    // packet still make progress.
    const std::size_t maxPkts = std::clamp<std::size_t>(
        quantum / maxPkt, 1, std::min(kMaxPacketsPerWrite, kSendBuffer / maxPkt));
    const ngtcp2_tstamp ts = now();
    std::size_t used = 0;
    std::size_t packets = 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto flush = [&] {
        if (used > 0) {
            worker_.send(reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
                         static_cast<socklen_t>(ps.path.remote.addrlen), sendBuf, used, maxPkt);
            used = 0;
        }
    };
    while (packets < maxPkts) {
        std::int64_t streamId = -1;
        int fin = 0;
        nghttp3_vec vec[16];
        nghttp3_ssize veccnt = 0;
        // With no connection credit left nghttp3 is not asked. streamId then stays -1 and veccnt
        // 0, and ngtcp2 still writes what needs no credit, such as acknowledgements and handshake
        // data.
        if (h3_ && ngtcp2_conn_get_max_data_left(conn_.get()) > 0) {
            veccnt = nghttp3_conn_writev_stream(h3_.get(), &streamId, &fin, vec, 16);
            if (veccnt < 0) {
                closeWith(0, nghttp3_err_infer_quic_app_error_code(static_cast<int>(veccnt)), true);
                return;
            }
        }
        // MORE lets ngtcp2 keep a packet open for data of further streams, so several small
        // responses can share one.
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (fin != 0) {
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize accepted = -1;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
            conn_.get(), &ps.path, &pi, sendBuf + used, maxPkt, &accepted, flags, streamId,
            reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<std::size_t>(veccnt), ts);
        if (n < 0) {
            switch (n) {
            // This stream's window is full. It is taken out of nghttp3's schedule until
            // extendMaxStreamData() puts it back; otherwise the loop would be offered the same
            // stream again and again.
            case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                nghttp3_conn_block_stream(h3_.get(), streamId);
                continue;
            case NGTCP2_ERR_STREAM_SHUT_WR:
                nghttp3_conn_shutdown_stream_write(h3_.get(), streamId);
                continue;
            // The data went into a packet that still has room. nghttp3 has to learn how much was
            // taken before it is asked again, or it would offer the same bytes twice. No packet is
            // counted yet.
            case NGTCP2_ERR_WRITE_MORE:
                if (nghttp3_conn_add_write_offset(h3_.get(), streamId,
                                                  static_cast<std::size_t>(accepted)) != 0) {
                    closeWith(0, NGHTTP3_H3_INTERNAL_ERROR, true);
                    return;
                }
                continue;
            default:
                // Finished packets go out first, because closeWith() builds its own at the start
                // of sendBuf and would overwrite them.
                flush();
                closeWith(static_cast<int>(n), 0, false);
                return;
            }
        }
        // accepted stays -1 if the packet took no stream data. A value of 0 still counts, since it
        // can be a bare end of stream that nghttp3 must see as written.
        if (accepted >= 0 && streamId >= 0 &&
            nghttp3_conn_add_write_offset(h3_.get(), streamId,
                                          static_cast<std::size_t>(accepted)) != 0) {
            closeWith(0, NGHTTP3_H3_INTERNAL_ERROR, true);
            return;
        }
        // Nothing to send, or congestion control and pacing forbid it for now; the timer brings
        // the connection back.
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
        ++packets;
        // GSO segments share one size; a short packet ends the run.
        if (static_cast<std::size_t>(n) < maxPkt || used + maxPkt > kSendBuffer) {
            flush();
        }
    }
    flush();
    ngtcp2_conn_update_pkt_tx_time(conn_.get(), ts);

    // Streams whose body failed were noted during callbacks and are reset now, outside the packet
    // loop and with no library call in progress.
    for (const std::int64_t id : resets_) {
        ngtcp2_conn_shutdown_stream(conn_.get(),
#if NGTCP2_VERSION_NUM >= 0x010000
                                    0,
#endif
                                    id, NGHTTP3_H3_INTERNAL_ERROR);
    }
    const bool hadResets = !resets_.empty();
    resets_.clear();

    // Reached when the last response has been gone long enough, or when a stopping connection has
    // served no request at all.
    if (ts >= closeAt()) {
        closeWith(0, NGHTTP3_H3_NO_ERROR, true);
        return;
    }
    // A source with no bytes ready is asked again on the next turn of the event loop. Resuming it
    // right here would spin on it and hold up the other connections. deferPosted_ keeps this to
    // one queued handler, and the copy of alive_ tells it whether the connection still exists.
    if (!deferred_.empty() && !deferPosted_) {
        deferPosted_ = true;
        boost::asio::post(worker_.ctx, [this, alive = alive_] {
            if (!*alive) {
                return;
            }
            deferPosted_ = false;
            if (ended_) {
                return;
            }
            for (const std::int64_t id : deferred_) {
                nghttp3_conn_resume_stream(h3_.get(), id);
            }
            // Cleared before write(), which may find a source still not ready and add its stream
            // anew.
            deferred_.clear();
            write();
            worker_.sweep();
        });
    }
    if (hadResets || packets >= maxPkts) {
        // More is due: the timer (pacing) or the next turn sends it.
        if (packets >= maxPkts && ngtcp2_conn_get_expiry(conn_.get()) <= now()) {
            boost::asio::post(worker_.ctx, [this, alive = alive_] {
                if (*alive) {
                    write();
                    worker_.sweep();
                }
            });
        }
    }
    rearm();
}

// The time from which a stopping connection may close, or UINT64_MAX while it must stay. With no
// stream ever ended it is 0, so it closes at once. If the last stream ended at second 10, it is
// second 12, and a stream still open puts it off again.
ngtcp2_tstamp QuicConnection::closeAt() const noexcept {
    if (!shuttingDown_ || openStreams_ > 0) {
        return UINT64_MAX;
    }
    return lastStreamEnd_ == 0 ? 0 : lastStreamEnd_ + kCloseLinger;
}

void QuicConnection::rearm() noexcept {
    if (ended_) {
        return;
    }
    // The send limit runs while requests are open; the idle and handshake
    // limits are QUIC's own timers.
    if (openStreams_ > 0) {
        // A deadline already running is left alone, as setting it anew on each write would let it
        // slip. acked() is what reports progress to it.
        if (!deadline_.isSet() && limits_.send != 0) {
            deadline_.set(limits_.send, kSendLimit);
        }
    } else if (deadline_.isSet()) {
        deadline_.clear();
    }
    const ngtcp2_tstamp expiry = std::min(ngtcp2_conn_get_expiry(conn_.get()), closeAt());
    if (expiry == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry));
    // Setting a new expiry cancels the wait before it, whose handler then gets an error and does
    // nothing. So calling rearm() after each write leaves one wait in force.
    timer_.expires_at(at);
    timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
        if (!ec && *alive) {
            onTimer();
        }
    });
}

// Handles a due close first, then ngtcp2's own timers for loss, idling and the handshake.
// ngtcp2_conn_handle_expiry() only updates state, so write() has to follow to send probes or
// retransmissions.
void QuicConnection::onTimer() noexcept {
    if (ended_) {
        return;
    }
    const ngtcp2_tstamp ts = now();
    if (ts >= closeAt()) {
        closeWith(0, NGHTTP3_H3_NO_ERROR, true);
        worker_.sweep();
        return;
    }
    const int rv = ngtcp2_conn_handle_expiry(conn_.get(), ts);
    if (rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            end(); // silently, as QUIC's idle timeout has it
        } else {
            closeWith(rv, 0, false);
        }
        worker_.sweep();
        return;
    }
    write();
    // Stays last: no member is touched after the worker's sweep.
    worker_.sweep();
}

// Streams and the exchange.

Http3Stream* QuicConnection::openStream(std::int64_t id) {
    Http3Stream* s = nullptr;
    if (free_.empty()) {
        streams_.push_back(std::make_unique<Http3Stream>());
        s = streams_.back().get();
    } else {
        s = free_.back();
        free_.pop_back();
    }
    // Makes room for every record there is, so that the push_back() in the noexcept
    // releaseStream() does not have to allocate.
    free_.reserve(streams_.size());
    s->id = id;
    ++openStreams_;
    return s;
}

// Writes the log line, then empties the record for reuse. The ring is freed as well, so a waiting
// record does not hold 128 KiB. The id of -1 marks it free and makes a second release a no-op,
// which keeps openStreams_ right and the record from entering free_ twice.
void QuicConnection::releaseStream(Http3Stream* s) noexcept {
    if (s->id < 0) {
        return;
    }
    s->exchange.writeLogLine();
    s->exchange.reset();
    s->cursor.clear();
    s->dropRequest();
    s->ring.reset();
    s->clearRequestFields();
    s->fieldBytes = 0;
    s->bodyEnded = s->waitingRoom = false;
    s->acked = s->handed = s->filled = 0;
    s->id = -1;
    --openStreams_;
    // closeAt() counts the linger from here.
    lastStreamEnd_ = now();
    free_.push_back(s);
}

// Runs the request through the router and submits the answer through one of the two callbacks. The
// request's text is freed straight afterwards, so nothing kept for the response may point into it.
void QuicConnection::dispatch(Http3Stream& st) {
    Request r;
    dispatchStreamRequest(
        st, st.exchange, "HTTP/3.0", 3, peerText_, *worker_.shared.router, r,
        [this, &st](int status) { submitBare(st, status); },
        [this, &st](bool isHead) { submitResponse(st, isHead); });
    st.dropRequest();
}

void QuicConnection::submitBare(Http3Stream& st, int status) {
    st.exchange.replace(status);
    submitResponse(st, false);
}

// Turns the exchange into an HTTP/3 response: the head is gathered as text with offsets, turned
// into name and value pairs and submitted, together with a reader if there is a body. It does not
// write packets; the write() that follows the current event does.
void QuicConnection::submitResponse(Http3Stream& st, bool head) {
    nvText_.clear();
    nvOffsets_.clear();
    char num[24];
    // The view points into num and is overwritten by the next call, so push() has to copy it
    // first. The largest 64-bit value has 20 digits and fits.
    auto digits = [&num](std::uint64_t v) {
        auto res = std::to_chars(num, num + sizeof num, v);
        return std::string_view(num, static_cast<std::size_t>(res.ptr - num));
    };
    // Offsets are stored instead of pointers, because nvText_ may move while it grows. ":status"
    // with "200" gives offsets 0 and 7, and the next name starts at 10.
    auto push = [this](std::string_view name, std::string_view value) {
        nvOffsets_.push_back(nvText_.size());
        nvText_.append(name);
        nvOffsets_.push_back(nvText_.size());
        nvText_.append(value);
    };
    struct Visitor {
        decltype(push)& add;
        decltype(digits)& number;
        void status(const ResponseHead& h) {
            add(":status", number(static_cast<std::uint64_t>(h.status)));
        }
        void field(std::string_view name, std::string_view value, FieldUse use) {
            if (use != FieldUse::Pass) {
                return; // connection fields have no place in HTTP/3
            }
            thread_local std::string lowerName;
            lowerName.assign(name);
            lowerAscii(lowerName);
            add(lowerName, value);
        }
    } visit{push, digits};
    const ResponseHead h = st.exchange.serialiseHead(head, visit);
    metrics::countResponse(metrics::Protocol::Http3, h.status);
    // A date set by the handler is kept, so the response does not carry two.
    if (!h.hasDate) {
        push("date", httpDateNow());
    }
    if (h.contentLength) {
        push("content-length", digits(*h.contentLength));
    }
    // The handler wants this client gone: GOAWAY once the packet is read,
    // the open requests finish, then the connection closes.
    goAwayAfterRead_ = goAwayAfterRead_ || h.connectionClose;
    thread_local std::vector<nghttp3_nv> nv;
    nv.clear();
    // nvText_ is complete now, so pointers into it hold. A value ends where the next name begins,
    // or at the end of the text for the last pair: above, name 0 to 7 and value 7 to 10.
    for (std::size_t i = 0; i + 1 < nvOffsets_.size(); i += 2) {
        const std::size_t nameEnd = nvOffsets_[i + 1];
        const std::size_t valueEnd = i + 2 < nvOffsets_.size() ? nvOffsets_[i + 2] : nvText_.size();
        nghttp3_nv e{};
        e.name = reinterpret_cast<std::uint8_t*>(nvText_.data() + nvOffsets_[i]);
        e.namelen = nameEnd - nvOffsets_[i];
        e.value = reinterpret_cast<std::uint8_t*>(nvText_.data() + nameEnd);
        e.valuelen = valueEnd - nameEnd;
        e.flags = NGHTTP3_NV_FLAG_NONE;
        nv.push_back(e);
    }
    Body& body = st.exchange.body();
    // Only a limit of exactly 0 means no body. An unset limit differs from 0 too, so the body is
    // sent and the cursor gets no bound.
    const bool sendBody = h.bodyLimit != std::optional<std::uint64_t>(0);
    nghttp3_data_reader reader{Callbacks::h3ReadData};
    if (sendBody) {
        st.cursor.start(body, h.bodyLimit);
    } else {
        body.clear();
    }
    // A null reader ends the stream with the head. Otherwise nghttp3 calls h3ReadData() later,
    // during write().
    const int rv = nghttp3_conn_submit_response(h3_.get(), st.id, nv.data(), nv.size(),
                                                sendBody ? &reader : nullptr);
    st.exchange.header().clear(); // nghttp3 holds its own copy of the head
    if (rv != 0) {
        body.clear();
        // The client gets a reset instead of waiting for a response that cannot come.
        resets_.push_back(st.id);
    }
}

// Copies body bytes from the cursor into the ring until it is full, the body ends or a source has
// nothing ready. The ring is allocated on first use, so a response without a body costs none.
void QuicConnection::fillRing(Http3Stream& s) noexcept {
    if (!s.ring) {
        s.ring.reset(new (std::nothrow) std::byte[kHttp3StreamRing]);
        if (!s.ring) {
            return;
        }
    }
    while (!s.bodyEnded && s.filled - s.acked < kHttp3StreamRing) {
        // The free space may wrap, so one pass fills a contiguous piece. With filled at 200000 and
        // acked at 100000, at is 68928; 62144 bytes remain to the ring's end but 31072 are free,
        // so room is 31072. Writing more would overwrite bytes QUIC may have to send again.
        const std::size_t at = static_cast<std::size_t>(s.filled % kHttp3StreamRing);
        const std::size_t room = std::min<std::size_t>(
            kHttp3StreamRing - at, kHttp3StreamRing - static_cast<std::size_t>(s.filled - s.acked));
        std::byte* dst = s.ring.get() + at;
        const BodyCursor::Slice slice = s.cursor.peek(room);
        switch (slice.state) {
        case BodyCursor::State::Done:
            s.bodyEnded = true;
            return;
        // The body ended before its promised length. A clean end would pass off a cut response as
        // whole, so the stream is reset.
        case BodyCursor::State::Short:
            s.bodyEnded = true;
            resets_.push_back(s.id);
            return;
        case BodyCursor::State::Bytes:
            std::memcpy(dst, slice.bytes.data(), slice.length);
            s.cursor.consume(slice.length);
            s.filled += slice.length;
            break;
        case BodyCursor::State::File: {
            // Reads straight into the ring. A failed or partial read marks the cursor short, and
            // filled does not move, so the bytes read are not sent.
            auto got = s.exchange.body().file().pread({dst, slice.length}, slice.offset);
            if (!got || *got != slice.length) {
                s.cursor.markShort();
                break;
            }
            s.cursor.consume(slice.length);
            s.filled += slice.length;
            break;
        }
        case BodyCursor::State::Source: {
            const std::size_t n = s.cursor.readSource({dst, room});
            // Nothing is ready yet: write() will resume the stream on a later turn. If it cannot
            // even be noted, it is reset, as it would otherwise wait forever.
            if (n == BodyCursor::kAgain) {
                try {
                    deferred_.push_back(s.id);
                } catch (...) {
                    resets_.push_back(s.id);
                }
                return;
            }
            s.filled += n;
            break;
        }
        }
    }
}

// Hands nghttp3 pointers into the ring, without copying. The bytes must stay in place until
// acknowledged, which is why fillRing() measures free space from acked and not from handed.
long QuicConnection::readBody(Http3Stream& s, void* vecs, std::size_t veccnt,
                              std::uint32_t* flags) noexcept {
    auto* vec = static_cast<nghttp3_vec*>(vecs);
    if (s.handed == s.filled) {
        fillRing(s);
    }
    std::size_t n = 0;
    while (s.handed < s.filled && n < veccnt) {
        // A stretch across the ring's end takes two pieces: with handed at 131000 and filled at
        // 131500, the first has 72 bytes and the second, from the ring's start, 428.
        const std::size_t at = static_cast<std::size_t>(s.handed % kHttp3StreamRing);
        const std::size_t len = std::min<std::size_t>(
            kHttp3StreamRing - at, static_cast<std::size_t>(s.filled - s.handed));
        vec[n].base = reinterpret_cast<std::uint8_t*>(s.ring.get() + at);
        vec[n].len = len;
        s.handed += len;
        ++n;
    }
    if (s.bodyEnded && s.handed == s.filled) {
        // fillRing() sets bodyEnded for a short body too, and an entry in resets_ tells the two
        // apart. A short one gets no EOF, so the client does not take it for complete before the
        // reset goes out.
        bool isShort = std::find(resets_.begin(), resets_.end(), s.id) != resets_.end();
        if (!isShort) {
            *flags |= NGHTTP3_DATA_FLAG_EOF;
            s.exchange.body().clear(); // every byte is in the ring: close the file
        }
        if (n == 0 && isShort) {
            return NGHTTP3_ERR_WOULDBLOCK;
        }
        return static_cast<long>(n);
    }
    if (n == 0) {
        // WOULDBLOCK parks the stream in nghttp3 until it is resumed: by acked() once there is
        // room, or by write()'s queued handler if a source was not ready.
        s.waitingRoom = true;
        return NGHTTP3_ERR_WOULDBLOCK;
    }
    return static_cast<long>(n);
}

// Moves the tail of the ring forward, which frees room, and counts as progress for the send limit.
// A parked stream is resumed only if its body has not ended; the refill then happens in readBody()
// when write() next asks for data.
void QuicConnection::acked(Http3Stream& s, std::uint64_t n) noexcept {
    s.acked += n;
    deadline_.progress();
    if (s.waitingRoom && !s.bodyEnded && s.filled - s.acked < kHttp3StreamRing) {
        s.waitingRoom = false;
        nghttp3_conn_resume_stream(h3_.get(), s.id);
    }
}

} // namespace lumbra::http
