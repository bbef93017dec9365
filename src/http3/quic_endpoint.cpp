/*
 * Runs one worker's UDP socket for QUIC: each datagram read is routed by its destination
 * connection ID to a connection, to another worker, or to one of the small answers that need no
 * connection. Connection IDs carry the worker's index and a keyed tag, so any worker sharing the
 * secret can tell whose packet it holds. The endpoint owns its connections; the ID map holds plain
 * pointers, and a retired connection is destroyed later, in sweep(). Work on a worker's state is
 * posted to its io_context, including stop() and datagrams handed over by other workers.
 */
#include "http3/quic_endpoint.hpp"

#include "http3/quic_connection.hpp"
#include "http3/quic_worker.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <utility>

#ifndef UDP_SEGMENT
// System headers may lack the name although the running kernel knows the option; the probe in the
// Impl constructor decides whether it is used.
#define UDP_SEGMENT 103
#endif

namespace lumbra::http {
namespace {

constexpr std::size_t kBatch = 32;            // datagrams per recvmmsg
constexpr std::size_t kDatagramBuffer = 2048; // larger datagrams are dropped
// Eight full batches; after that readable() yields so a flood on the socket cannot starve timers
// and other handlers on the same io_context.
constexpr std::size_t kMaxDatagramsPerTurn = 256;
// Connections one worker holds; Initials beyond are dropped.
constexpr std::size_t kMaxConnectionsPerWorker = 4096;
// New connections per second and worker before clients must prove their
// address with a Retry round trip first (and the burst allowed at once).
constexpr double kInitialRate = 200.0;
constexpr double kInitialBurst = 200.0;
// Stateless resets per second and worker, at most.
constexpr double kResetRate = 100.0;
constexpr std::uint64_t kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
// The smallest datagram QUIC lets a server answer with Version Negotiation.
constexpr std::size_t kMinInitialDatagram = 1200;

// Monotonic, so the unsigned `now - last` in Bucket::take cannot wrap when the wall clock is set
// back.
ngtcp2_tstamp nowNs() noexcept {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// getrandom may return fewer bytes than asked or be interrupted by a signal, so this loops and
// returns only once all n bytes are filled.
void randomBytes(std::uint8_t* p, std::size_t n) noexcept {
    while (n > 0) {
        const ssize_t got = ::getrandom(p, n, 0);
        if (got <= 0) {
            continue;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

// A token bucket: `rate` per second, at most `burst` at once.
struct Bucket {
    double tokens = 0;
    // Zero means never used: the first take() starts with a full bucket instead of a refill
    // reckoned from time zero.
    ngtcp2_tstamp last = 0;
    bool take(double rate, double burst, ngtcp2_tstamp now) noexcept {
        if (last == 0) {
            tokens = burst;
        } else {
            // The refill keeps fractions, so frequent calls lose nothing. At rate 200 an empty
            // bucket holds 200 * 5,000,000 / 1e9 = 1 token after 5 ms, enough for one take; after
            // 2 ms it holds 0.4 and the call is refused, but the 0.4 stays.
            tokens = std::min(burst, tokens + rate * static_cast<double>(now - last) / 1e9);
        }
        last = now;
        if (tokens < 1.0) {
            return false;
        }
        tokens -= 1.0;
        return true;
    }
};

} // namespace

// QuicWorker: IDs, tokens, sending, the registry.

QuicWorker::QuicWorker(boost::asio::io_context& c, QuicShared& s, std::uint8_t i, int f) noexcept
    : ctx(c), shared(s), index(i), fd(f) {}

QuicWorker::~QuicWorker() = default;

// Layout: worker index, random bytes, then kQuicCidTag bytes cut from a keyed hash of everything
// before them. `cid` must have room for kQuicCidLength bytes. ownCid() checks this same layout, so
// the two must change together.
void QuicWorker::newCid(std::uint8_t* cid) const noexcept {
    cid[0] = index;
    randomBytes(cid + 1, kQuicCidLength - 1 - kQuicCidTag);
    std::uint8_t mac[NGTCP2_STATELESS_RESET_TOKENLEN];
    if (!resetToken(cid, kQuicCidLength - kQuicCidTag, mac)) {
        std::memset(mac, 0, sizeof mac);
    }
    std::memcpy(cid + kQuicCidLength - kQuicCidTag, mac, kQuicCidTag);
}

// True if the ID was built by newCid() of any worker here, which is recomputed from the secret
// rather than looked up. It also guarantees that cid[0] is a valid index into shared.endpoints;
// handle() relies on that when it forwards.
bool QuicWorker::ownCid(const std::uint8_t* cid, std::size_t len) const noexcept {
    if (len != kQuicCidLength || cid[0] >= shared.endpoints.size()) {
        return false;
    }
    std::uint8_t mac[NGTCP2_STATELESS_RESET_TOKENLEN];
    if (!resetToken(cid, kQuicCidLength - kQuicCidTag, mac)) {
        return false;
    }
    return std::memcmp(cid + kQuicCidLength - kQuicCidTag, mac, kQuicCidTag) == 0;
}

// The result depends only on the ID bytes and the shared secret, so it can be had again after a
// connection's state is gone. The tag uses it over the ID without its tag, the real reset token
// over the full ID, so the tag visible on the wire is not a piece of that token. `len` must fit
// ngtcp2_cid's fixed array.
bool QuicWorker::resetToken(const std::uint8_t* cid, std::size_t len,
                            std::uint8_t* token) const noexcept {
    ngtcp2_cid c;
    c.datalen = len;
    std::memcpy(c.data, cid, len);
    return ngtcp2_crypto_generate_stateless_reset_token(token, shared.secret, sizeof shared.secret,
                                                        &c) == 0;
}

// Sends `data` as datagrams of `segment` bytes, the last one possibly shorter: 3000 bytes with
// segment 1200 leave as 1200, 1200 and 600. `segment` must not be zero when there is data, or the
// loop below would not advance. After sweep() has set fd to -1 this does nothing.
void QuicWorker::send(const sockaddr* peer, socklen_t peerLen, const std::uint8_t* data,
                      std::size_t len, std::size_t segment) noexcept {
    if (fd < 0 || len == 0) {
        return;
    }
    // A single datagram needs no segmentation and takes the plain path below.
    if (gso && len > segment) {
        iovec iov{const_cast<std::uint8_t*>(data), len};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr*>(peer);
        msg.msg_namelen = peerLen;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto seg = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
        if (::sendmsg(fd, &msg, 0) >= 0) {
            return;
        }
        if (errno != EIO && errno != EINVAL) {
            return; // full or failed: loss recovery sends again
        }
        // Nothing was sent by the refused call, so falling through to the loop sends the whole
        // buffer from its start.
        gso = false; // the device cannot segment: one datagram at a time from now on
    }
    for (std::size_t off = 0; off < len; off += segment) {
        const std::size_t n = std::min(segment, len - off);
        if (::sendto(fd, data + off, n, 0, peer, peerLen) < 0 && errno != EINTR) {
            return;
        }
    }
}

// The map only borrows the pointer: an ID must be unregistered before its connection is destroyed,
// or the next datagram for it would reach a dangling pointer. Registering an ID again replaces its
// entry.
void QuicWorker::registerCid(std::string_view cid, QuicConnection* c) {
    byCid[std::string(cid)] = c;
}

void QuicWorker::unregisterCid(std::string_view cid) noexcept {
    auto it = byCid.find(std::string(cid));
    if (it != byCid.end()) {
        byCid.erase(it);
    }
}

// Only queues the pointer. The call can come from inside the connection's own methods, so
// destroying it here would pull the object from under its caller; sweep() does it once the stack
// has unwound.
void QuicWorker::retire(QuicConnection* c) noexcept {
    try {
        closed.push_back(c);
    } catch (...) {
        // Destroyed at the latest with the endpoint.
    }
}

struct QuicEndpoint::Impl {
    Impl(boost::asio::io_context& ctx, int fd, std::uint8_t index, QuicShared& shared)
        : worker{ctx, shared, index, fd}, socket(ctx, fd) {
        worker.localLen = sizeof worker.local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&worker.local), &worker.localLen);
        // Probes for segmentation by setting a size on the socket, then sets it back to 0. Left in
        // place, it would apply to each send on this socket, while send() passes the size with
        // each message.
        int seg = 1200;
        worker.gso = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
        seg = 0;
        ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg);
        buffers.reset(new std::uint8_t[kBatch * kDatagramBuffer]);
        // Called by sweep() when a stopping worker has lost its last connection. The flag is set
        // before the close, so neither wait() nor a readable() already posted goes back to the
        // descriptor.
        worker.drained = [](void* arg) noexcept {
            auto* im = static_cast<Impl*>(arg);
            im->closedSocket = true;
            boost::system::error_code ec;
            im->socket.close(ec);
        };
        worker.drainedArg = this;
    }

    QuicWorker worker;
    boost::asio::posix::stream_descriptor socket;
    std::unique_ptr<std::uint8_t[]> buffers;
    Bucket initials;
    Bucket resets;
    bool closedSocket = false;

    // Waits for one readiness event only; readable() must arm it again at its end or reading
    // stops. Closing the socket completes the wait with an error, which ends the cycle.
    void wait() {
        if (closedSocket) {
            return;
        }
        socket.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [this](const boost::system::error_code& ec) {
                              if (!ec) {
                                  readable();
                              }
                          });
    }

    void readable() noexcept {
        mmsghdr msgs[kBatch];
        iovec iovs[kBatch];
        sockaddr_storage peers[kBatch];
        std::size_t total = 0;
        while (total < kMaxDatagramsPerTurn && !closedSocket) {
            // recvmmsg overwrites the headers, among them the address length and flags, so each
            // round sets them up afresh. The buffers are reused too: a datagram's bytes are valid
            // only until the next round.
            for (std::size_t i = 0; i < kBatch; ++i) {
                iovs[i] = {buffers.get() + i * kDatagramBuffer, kDatagramBuffer};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_name = &peers[i];
                msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
                msgs[i].msg_hdr.msg_iov = &iovs[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            // Must not block, since this thread also runs the worker's other handlers.
            const int got = ::recvmmsg(worker.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (got <= 0) {
                break;
            }
            for (int i = 0; i < got; ++i) {
                if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                    continue;
                }
                handle(buffers.get() + static_cast<std::size_t>(i) * kDatagramBuffer,
                       msgs[i].msg_len, reinterpret_cast<const sockaddr*>(&peers[i]),
                       msgs[i].msg_hdr.msg_namelen);
            }
            total += static_cast<std::size_t>(got);
            // A batch that is not full means the queue was empty a moment ago, which saves a call
            // that would most likely return nothing.
            if (static_cast<std::size_t>(got) < kBatch) {
                break;
            }
        }
        // Runs after the loop, when no connection's receive() is on the stack, so those retired
        // meanwhile can be destroyed. It may also close the socket, which wait() then notices.
        worker.sweep();
        if (total >= kMaxDatagramsPerTurn) {
            // More may wait: the worker's other work has a turn first.
            boost::asio::post(worker.ctx, [this] { readable(); });
            return;
        }
        wait();
    }

    void handle(const std::uint8_t* data, std::size_t len, const sockaddr* peer,
                socklen_t peerLen) noexcept {
        ngtcp2_version_cid vc;
        // A short header does not state the length of its connection ID, so the decoder has to be
        // told ours; this is why all our IDs have one fixed length.
        const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kQuicCidLength);
        if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
            versionNegotiation(vc, len, peer, peerLen);
            return;
        }
        if (rv != 0) {
            return; // not QUIC: dropped without an answer
        }
        const std::string_view key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
        // Keeps its capacity between datagrams, so the lookup normally needs no allocation.
        thread_local std::string lookup;
        lookup.assign(key);
        auto it = worker.byCid.find(lookup);
        if (it != worker.byCid.end()) {
            it->second->receive(data, len, peer, peerLen);
            return;
        }
        // The tag is computed only for IDs the map does not know, which keeps the hash off the
        // path of established connections.
        const bool ours = worker.ownCid(vc.dcid, vc.dcidlen);
        if (ours && vc.dcid[0] != worker.index) {
            // The kernel picked this socket for another worker's connection
            // (the client's address changed): pass it on.
            QuicEndpoint* to = worker.shared.endpoints[vc.dcid[0]];
            try {
                // Copied because the receive buffer is reused while the other worker has yet to
                // run. If memory runs out the datagram is dropped, as the network might have done.
                std::vector<std::byte> copy(reinterpret_cast<const std::byte*>(data),
                                            reinterpret_cast<const std::byte*>(data) + len);
                to->forwarded(std::move(copy), peer, peerLen);
            } catch (...) {
            }
            return;
        }
        // The top bit marks a long header, the only form that can open a connection; initial()
        // turns away the other long packet types. A short packet with a foreign ID matches neither
        // branch and is dropped silently.
        if ((data[0] & 0x80) != 0) {
            initial(data, len, peer, peerLen);
            return;
        }
        if (ours) {
            statelessReset(vc, len, peer, peerLen);
        }
    }

    void versionNegotiation(const ngtcp2_version_cid& vc, std::size_t len, const sockaddr* peer,
                            socklen_t peerLen) noexcept {
        if (len < kMinInitialDatagram || worker.stopping) {
            return;
        }
        std::uint8_t out[256];
        std::uint8_t unused = 0;
        randomBytes(&unused, 1);
        const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        // The client's two IDs are swapped: its source ID becomes the destination of the answer.
        const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
            out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
        if (n > 0) {
            worker.send(peer, peerLen, out, static_cast<std::size_t>(n),
                        static_cast<std::size_t>(n));
        }
    }

    // Opens a connection or answers without keeping state. A valid Retry token skips the rate
    // limit; with no such token, the first 200 Initials at once are accepted and the 201st gets a
    // Retry.
    void initial(const std::uint8_t* data, std::size_t len, const sockaddr* peer,
                 socklen_t peerLen) noexcept {
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0 || worker.stopping ||
            worker.connections.size() >= kMaxConnectionsPerWorker) {
            return;
        }
#if NGTCP2_VERSION_NUM >= 0x010000
        const std::uint8_t* token = hd.token;
        const std::size_t tokenLen = hd.tokenlen;
#else
        const std::uint8_t* token = hd.token.base;
        const std::size_t tokenLen = hd.token.len;
#endif
        const ngtcp2_tstamp now = nowNs();
        ngtcp2_cid odcid;
        bool retried = false;
        // The first byte tells a Retry token from others; an Initial with some other token counts
        // as having none.
        if (tokenLen > 0 && token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
            // The check covers the client's address, the version and the ID we chose in retry(),
            // which the client now uses as its destination. Success fills `odcid` with the
            // client's first destination ID, which accept() needs.
            if (ngtcp2_crypto_verify_retry_token(
                    &odcid, token, tokenLen, worker.shared.secret, sizeof worker.shared.secret,
                    hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(peer), peerLen, &hd.dcid,
                    kRetryTokenLifetime, now) != 0) {
                refuseToken(hd, peer, peerLen);
                return;
            }
            retried = true;
        } else if (!initials.take(kInitialRate, kInitialBurst, now)) {
            retry(hd, peer, peerLen, now);
            return;
        }
        std::unique_ptr<QuicConnection> c;
        try {
            c = QuicConnection::accept(worker, hd, retried ? &odcid : nullptr, peer, peerLen);
            if (!c) {
                return;
            }
            worker.connections.push_back(std::move(c));
        } catch (...) {
            return;
        }
        // The connection is in the list before it sees its first packet, so if that packet already
        // makes it retire, sweep() finds it there.
        worker.connections.back()->receive(data, len, peer, peerLen);
    }

    // Keeps nothing about the client: its original destination ID, our new ID and the time go into
    // the token, which comes back with the next Initial and is checked in initial().
    void retry(const ngtcp2_pkt_hd& hd, const sockaddr* peer, socklen_t peerLen,
               ngtcp2_tstamp now) noexcept {
        ngtcp2_cid scid;
        worker.newCid(scid.data);
        scid.datalen = kQuicCidLength;
        std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
        const ngtcp2_ssize tokenLen = ngtcp2_crypto_generate_retry_token(
            token, worker.shared.secret, sizeof worker.shared.secret, hd.version,
            reinterpret_cast<const ngtcp2_sockaddr*>(peer), peerLen, &scid, &hd.dcid, now);
        if (tokenLen < 0) {
            return;
        }
        std::uint8_t out[256];
        const ngtcp2_ssize n =
            ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                      static_cast<std::size_t>(tokenLen));
        if (n > 0) {
            worker.send(peer, peerLen, out, static_cast<std::size_t>(n),
                        static_cast<std::size_t>(n));
        }
    }

    void refuseToken(const ngtcp2_pkt_hd& hd, const sockaddr* peer, socklen_t peerLen) noexcept {
        std::uint8_t out[256];
        const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
            out, sizeof out, hd.version, &hd.scid, &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
        if (n > 0) {
            worker.send(peer, peerLen, out, static_cast<std::size_t>(n),
                        static_cast<std::size_t>(n));
        }
    }

    // A short-header packet for one of our IDs that no connection holds
    // (any more): a stateless reset, smaller than what came, at a bounded rate.
    void statelessReset(const ngtcp2_version_cid& vc, std::size_t len, const sockaddr* peer,
                        socklen_t peerLen) noexcept {
        constexpr std::size_t kMinReset =
            1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
        // The length is tested first, so packets too short to answer use up no token. Staying
        // shorter than the packet that caused it means two endpoints resetting each other cannot
        // go on forever.
        if (len <= kMinReset || !resets.take(kResetRate, kResetRate, nowNs())) {
            return;
        }
        std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
        if (!worker.resetToken(vc.dcid, vc.dcidlen, token)) {
            return;
        }
        // The reset is one byte shorter than the packet, at most 64. A packet of 40 bytes gives
        // 39, of which 23 are random and 16 the token; one of 1200 gives 64, with 48 random.
        const std::size_t total = std::min<std::size_t>(len - 1, 64);
        std::uint8_t random[64];
        const std::size_t randLen = total - NGTCP2_STATELESS_RESET_TOKENLEN;
        randomBytes(random, randLen);
        std::uint8_t out[64];
        const ngtcp2_ssize n =
            ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, random, randLen);
        if (n > 0) {
            worker.send(peer, peerLen, out, static_cast<std::size_t>(n),
                        static_cast<std::size_t>(n));
        }
    }
};

// Destroys retired connections and, once a stopping worker has none left, ends it. Call it only
// where no method of a connection is running.
void QuicWorker::sweep() noexcept {
    if (!closed.empty()) {
        std::vector<QuicConnection*> done;
        // Works on its own list, so a retire() during a destructor goes to `closed` for the next
        // sweep instead of changing the vector being walked.
        done.swap(closed);
        for (QuicConnection* c : done) {
            auto it = std::find_if(connections.begin(), connections.end(),
                                   [c](const auto& p) { return p.get() == c; });
            if (it != connections.end()) {
                // Swapping with the last element makes the removal cheap; the order of connections
                // is not kept.
                std::swap(*it, connections.back());
                connections.pop_back(); // destroys the connection
            }
        }
    }
    if (stopping && connections.empty() && fd >= 0) {
        // Cleared before the callback: later sends do nothing, and the `fd >= 0` test lets the
        // callback run only once.
        fd = -1;
        if (drained != nullptr) {
            drained(drainedArg);
        }
    }
}

QuicEndpoint::QuicEndpoint(boost::asio::io_context& ctx, int fd, std::uint8_t index,
                           QuicShared& shared)
    : impl_(std::make_unique<Impl>(ctx, fd, index, shared)) {}

QuicEndpoint::~QuicEndpoint() {
    // Connections hold a reference to the worker, so they go first, while its ID map and the
    // socket still exist.
    impl_->worker.connections.clear();
}

void QuicEndpoint::start() {
    boost::asio::post(impl_->worker.ctx, [this] { impl_->wait(); });
}

// Set `stopping` first, so no new connection is accepted while the open ones wind down. retire()
// only queues, so the copied pointers stay valid until the sweep, which closes the socket at once
// if no connection is open.
void QuicEndpoint::stop() {
    boost::asio::post(impl_->worker.ctx, [this] {
        QuicWorker& w = impl_->worker;
        w.stopping = true;
        // Connections may end while being told: walk a copy.
        std::vector<QuicConnection*> open;
        for (auto& c : w.connections) {
            open.push_back(c.get());
        }
        for (QuicConnection* c : open) {
            c->shutdown();
        }
        w.sweep();
    });
}

// Runs on the sending worker's thread, so it touches only its arguments and posts the rest. The
// address is copied because the caller's storage is reused.
void QuicEndpoint::forwarded(std::vector<std::byte> datagram, const void* peer, unsigned peerLen) {
    sockaddr_storage from{};
    std::memcpy(&from, peer, std::min<std::size_t>(peerLen, sizeof from));
    boost::asio::post(impl_->worker.ctx, [this, d = std::move(datagram), from, peerLen] {
        auto it = impl_->worker.byCid.end();
        ngtcp2_version_cid vc;
        const auto* data = reinterpret_cast<const std::uint8_t*>(d.data());
        const bool decoded =
            ngtcp2_pkt_decode_version_cid(&vc, data, d.size(), kQuicCidLength) == 0;
        if (decoded) {
            it = impl_->worker.byCid.find(
                std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
        }
        // Not passed through handle(), so a datagram is forwarded at most once. The sender has
        // already checked that the ID is ours; if its connection is gone, a short packet gets a
        // reset and a long one is dropped.
        if (it != impl_->worker.byCid.end()) {
            it->second->receive(data, d.size(), reinterpret_cast<const sockaddr*>(&from),
                                static_cast<socklen_t>(peerLen));
        } else if (decoded && (data[0] & 0x80) == 0) {
            impl_->statelessReset(vc, d.size(), reinterpret_cast<const sockaddr*>(&from),
                                  static_cast<socklen_t>(peerLen));
        }
        impl_->worker.sweep();
    });
}

} // namespace lumbra::http
