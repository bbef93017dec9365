#pragma once

// HTTP/2 over TLS. Http2ServerSession holds the protocol state of one
// connection without doing I/O: received bytes go in through receive(),
// frames to send collect in an output buffer. Each request runs on the router
// as soon as its header block is complete; its body is streamed from the
// response's parts as flow control allows, file ranges read straight into
// the output buffer. http2_connection drives a session over a Transport.

#include "common/result.hpp"
#include "http/router.hpp"
#include "http2/http2_block_guard.hpp"
#include "net/pacing.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct nghttp2_session;

namespace lumbra::http {

struct Http2Stream;

struct Http2Options {
    // The TLS connection is too weak for HTTP/2: refuse it with GOAWAY
    // INADEQUATE_SECURITY and serve nothing.
    bool inadequateSecurity = false;
    // A line for each connection ended for a header-block or reset flood
    // (LogLevel 2 and up).
    bool logRefusals = false;
    // DownloadRate: bytes per second for each stream's body, and for the
    // connection's bodies together; 0: unpaced (TotalDownloadRate still
    // applies).
    std::uint64_t downloadRate = 0;
};

// What the server announces in its SETTINGS and how it sends.
inline constexpr std::uint32_t kHttp2MaxConcurrentStreams = 100;
inline constexpr std::int32_t kHttp2StreamWindow = 1 << 20;     // per-stream receive window
inline constexpr std::int32_t kHttp2ConnectionWindow = 1 << 24; // connection receive window
inline constexpr std::uint32_t kHttp2MaxHeaderList = (1u << 20) + 4096;
// Wire bytes (frame headers included) one header block may take, however it
// is split into CONTINUATION frames; past it the connection ends with
// GOAWAY(ENHANCE_YOUR_CALM). Blocks up to kHttp2MaxHeaderList are served,
// larger ones within this bound answered 431.
inline constexpr std::size_t kHttp2MaxHeaderBlockWire = std::size_t{2} * kHttp2MaxHeaderList;
// RST_STREAM frames from a client: a bucket of this many, refilled at this
// rate per second; an empty bucket ends the connection with
// GOAWAY(ENHANCE_YOUR_CALM) (rapid reset).
inline constexpr std::uint32_t kHttp2ResetBurst = 1000;
inline constexpr std::uint32_t kHttp2ResetRate = 33;
inline constexpr std::size_t kHttp2MaxDataPayload = 65536; // upper bound per DATA frame
// Header memory one connection may hold for its streams besides the block
// being received (itself bounded by kHttp2MaxHeaderList): request blocks
// waiting to be dispatched and access-log lines of open streams. Past it,
// new streams are refused with REFUSED_STREAM.
inline constexpr std::size_t kHttp2HeaderBudget = std::size_t{1} << 20;
// Streams of one connection whose response bodies may hold a file open at
// once. Further requests wait, in order, until one of those ends.
inline constexpr std::size_t kHttp2MaxFileStreams = 16;

class Http2ServerSession {
public:
    // `router` outlives the session; `peer` is the client address as "ip:port".
    static Result<std::unique_ptr<Http2ServerSession>>
    create(const Router& router, std::string peer, Http2Options options = {});
    ~Http2ServerSession();
    Http2ServerSession(const Http2ServerSession&) = delete;
    Http2ServerSession& operator=(const Http2ServerSession&) = delete;

    // Processes bytes from the client; handlers run inside. An error means
    // the connection is beyond repair and must be closed at once.
    Result<void> receive(std::span<const std::byte> data) noexcept;

    // Serialises pending frames into the output buffer until it holds about
    // 64 KiB or nothing is left to send. An error: close at once.
    Result<void> produce() noexcept;
    std::span<const std::byte> output() const noexcept;
    // Drops `n` bytes from the front of the output (they were written).
    void consume(std::size_t n) noexcept;

    bool wantRead() const noexcept;
    // Frames queued inside the session, not yet serialised.
    std::size_t outboundBacklog() const noexcept;
    // Output is buffered, or frames wait to be serialised.
    bool wantWrite() const noexcept;
    // The final GOAWAY has been produced (graceful shutdown after
    // "Connection: close", or a refusal): once the output is written, the
    // connection lingers about a second and closes.
    bool closing() const noexcept { return finalGoAway_; }
    std::size_t openStreams() const noexcept { return openStreams_; }
    // Streams whose generated body held back on a turn (no output yet)
    // become ready to send again; true when there were any, so the caller
    // runs the session once more after its other connections had a turn.
    bool resumeDeferred() noexcept;
    // Paced streams wait for their turn: nanoseconds until the first of
    // them may send again (0: none waits). The caller wakes the session then
    // with resumePaced().
    std::int64_t paceWait() const noexcept { return paced_.empty() ? 0 : paceWaitNs_; }
    void resumePaced() noexcept;
    // Ends the session now (a time limit): a GOAWAY is queued for produce().
    // False when the session has already failed.
    bool goAway() noexcept;
    // Header memory held for open streams, as the budget counts it.
    std::size_t heldHeaderBytes() const noexcept { return heldHeaderBytes_; }
    // Open streams whose bodies hold a file, and requests waiting for one
    // of those to end.
    std::size_t fileStreams() const noexcept { return fileStreams_; }
    std::size_t waitingStreams() const noexcept { return waiting_.size(); }

    using Stream = Http2Stream;
    struct Callbacks;

private:
    Http2ServerSession(const Router& router, std::string peer);

    Stream* acquireStream(std::int32_t id);
    void releaseStream(Stream* s) noexcept;
    void charge(Stream& s) noexcept;
    bool knownRequestId(std::int32_t id) noexcept;
    void refuse(std::int32_t id) noexcept;
    void resetMalformed(Stream& st) noexcept;
    void startRequest(Stream& s);
    void resumeWaiting();
    void dispatch(Stream& s);
    void submitResponse(Stream& s, bool head);
    void submitBare(Stream& s, int status);
    void maybeFinishShutdown() noexcept;
    bool countBlockFrame(std::uint8_t type, std::uint8_t flags, std::size_t length) noexcept;
    bool countReset() noexcept;
    void calm(std::string_view why) noexcept;

    const Router& router_;
    std::string peer_;
    // The one owner of the nghttp2 session: freed in its destructor.
    struct SessionFree {
        void operator()(nghttp2_session* p) const noexcept;
    };
    std::unique_ptr<nghttp2_session, SessionFree> session_;
    bool fatal_ = false;
    bool shutdownNoticed_ = false;
    bool finalGoAway_ = false;
    std::size_t openStreams_ = 0;

    std::vector<std::unique_ptr<Stream>> streams_; // pool; reused across requests
    std::vector<Stream*> free_;
    std::vector<Stream*> waiting_; // complete heads waiting for a file slot, oldest first
    std::size_t heldHeaderBytes_ = 0;
    std::size_t fileStreams_ = 0;
    bool heldMuch_ = false; // large header blocks came by: give memory back at the end
    bool logRefusals_ = false;

    // The header block being received: its wire bytes so far (0: none).
    std::size_t blockWire_ = 0;
    // Strings over nghttp2's HPACK limit: the stream whose block was cut
    // (answered 431, then the connection winds down; 0: none), and whether
    // the wind-down has begun.
    Http2BlockGuard guard_{kHttp2MaxHeaderBlockWire};
    std::int32_t cutStream_ = 0;
    bool cutHandled_ = false;
    struct GuardSink;
    void windDownAfterCut() noexcept;
    // The client's RST_STREAM budget: tokens left, and when it was last filled.
    double resetTokens_ = kHttp2ResetBurst;
    std::int64_t resetFilledMs_ = 0;

    // Client stream ids: the highest opened, and the latest ranges of ids
    // skipped over (they can never be opened).
    struct IdRange {
        std::int32_t first = 0;
        std::int32_t last = -1;
    };
    std::int32_t lastRequestId_ = -1;
    IdRange skipped_[8];
    std::size_t skippedNext_ = 0;

    std::unique_ptr<std::byte[]> out_;
    std::size_t outBegin_ = 0;
    std::size_t outEnd_ = 0;

    std::vector<std::int32_t> deferred_; // streams waiting for resumeDeferred

    // DownloadRate and TotalDownloadRate: the connection's pacer (its share,
    // and its bookings on the total), started with the first paced body;
    // the streams it holds back, and how long the first of them waits.
    std::uint64_t downloadRate_ = 0;
    Pacer connPacer_;
    std::vector<std::int32_t> paced_;
    std::int64_t paceWaitNs_ = 0;
};

} // namespace lumbra::http
