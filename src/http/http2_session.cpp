/*
 * Runs an HTTP/2 server session on top of nghttp2 and drives it over a non-blocking transport.
 * Input read by Http2Connection goes to receive(), where nghttp2's callbacks collect a request's
 * header fields in a pooled Stream, run the router on it and queue the response. produce() then
 * has nghttp2 serialise queued frames into one output buffer, with body bytes copied or read from
 * the file straight into it, and the connection writes that buffer out and calls consume().
 * Streams stay attached to nghttp2 by raw pointer from the start of their headers until nghttp2
 * closes them. A failure marked in fatal_ ends the whole session, while a problem with one stream
 * resets just that stream.
 */
#include "http/http2_session.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/connection.hpp"
#include "http/date_cache.hpp"
#include "http/url.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>

namespace lumbra::http {
namespace {

// Frames are serialised into the output buffer until it holds this much;
// one DATA frame may go past it, so the buffer has room for one more.
constexpr std::size_t kOutputThreshold = 65536;
constexpr std::size_t kFrameHeader = 9;
constexpr std::size_t kMaxPadding = 256;
// Worst case: send() has filled the buffer to exactly 65536 and sendData then adds one frame of 9
// header bytes, 256 bytes of padding and a full payload. That sum is the capacity, so such a frame
// still fits whole.
constexpr std::size_t kOutputCapacity =
    kOutputThreshold + kFrameHeader + kMaxPadding + kHttp2MaxDataPayload;

// Generated bodies (inflation) are read in chunks of this size.
constexpr std::size_t kSourceChunk = 16384;

// A hard cap on streams held at once, above the announced limit, in case a
// client opens streams before it has seen our SETTINGS.
constexpr std::size_t kMaxHeldStreams = std::size_t{2} * kHttp2MaxConcurrentStreams;

// How long a connection that sent its final GOAWAY stays open, so that
// frames already in flight from the client do not turn into a reset.
constexpr auto kLinger = std::chrono::seconds(1);
// Then the sending side ends and input is read and dropped until the client
// closes, or until this much more has arrived: closing a socket with unread
// input resets it, and a reset destroys responses still on their way.
constexpr std::size_t kMaxDrainBytes = std::size_t{4} * 1024 * 1024;

// With kRoundsPerWakeup this bounds the input taken per wake-up: 16 rounds of 16384 bytes, or 256
// KiB.
constexpr std::size_t kReadChunk = 16384;
// While output is blocked, input is read only as long as fewer frames than
// this wait in the session's queue (SETTINGS and PING acknowledgements,
// response headers).
constexpr std::size_t kMaxBacklogWhileBlocked = 64;
// Read/write rounds per wake-up before yielding to other connections.
constexpr int kRoundsPerWakeup = 16;

// Header fields that belong to one HTTP/1 connection and are forbidden in
// HTTP/2 responses.
bool isConnectionSpecific(std::string_view name) noexcept {
    // submitResponse looks at "connection" before it calls this, because a "close" token there
    // still has a meaning for the session even though the field itself is not sent.
    return text::equalsIgnoreCase(name, "connection") ||
           text::equalsIgnoreCase(name, "keep-alive") ||
           text::equalsIgnoreCase(name, "proxy-connection") ||
           text::equalsIgnoreCase(name, "transfer-encoding") ||
           text::equalsIgnoreCase(name, "upgrade") || text::equalsIgnoreCase(name, "te");
}

// A comma-separated header value holds `token` (ASCII case-insensitive).
bool hasToken(std::string_view value, std::string_view token) noexcept {
    // Compares whole list items, not substrings: in "keep-alive, Close" the second item is trimmed
    // to "Close" and matches "close", while "closed" would not. A trailing comma leaves value
    // empty and ends the loop.
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        if (text::equalsIgnoreCase(item, token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return false;
}

// A Content-Length value: decimal digits only.
std::optional<std::uint64_t> parseContentLength(std::string_view v) noexcept {
    // Nineteen digits are the most that cannot overflow: 9999999999999999999 is below 2^64, but
    // some twenty-digit numbers are not. Signs, spaces and lists such as "5, 5" fail the digit
    // test below.
    if (v.empty() || v.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

void logLine(std::string_view a, std::string_view b = {}, std::string_view c = {}) noexcept {
    // The function is noexcept and builds a string, so an allocation failure has to be caught here
    // or it would terminate the process.
    try {
        std::string m;
        m.append(a).append(b).append(c);
        log::line(m);
    } catch (...) {
        // Out of memory: drop the line.
    }
}

} // namespace

// One request/response exchange; also the handler's ResponseWriter. Pooled
// by the session so that buffers are reused across requests.
struct Http2ServerSession::Stream final : ResponseWriter {
    // A slice of `text`, kept as offset and length because `text` may move in memory each time
    // another field is appended. Real string_views are made in dispatch, once the header block is
    // complete and `text` has stopped growing.
    struct Ref {
        std::uint32_t off = 0;
        std::uint32_t len = 0;
    };
    struct FieldRef {
        Ref name;
        Ref value;
    };

    // The nghttp2 stream this object currently serves; 0 while it sits in the pool.
    std::int32_t id = 0;
    bool inUse = false;

    // Request header block, copied as it arrives.
    std::string text;
    // Regular fields in order of arrival; pseudo-header fields are kept in the three Refs below
    // instead.
    std::vector<FieldRef> refs;
    Ref method, authority, path;
    bool hasMethod = false;
    bool hasAuthority = false;
    bool hasPath = false;
    // Running size of the header list as onHeader counts it, including fields that are not stored.
    std::size_t headerBytes = 0;
    // Set once the list passes the limit; the rest of the block is then ignored and dispatch
    // answers 431 without calling the router.
    bool tooLarge = false;
    bool dispatched = false;
    // Views into `text` that the Request refers to, so `text` must not change after dispatch has
    // filled them.
    std::vector<HeaderField> views;
    std::string decodedPath;

    // Response as the handler built it.
    Fields fields;
    Fields sentFields; // snapshot taken at writeHeader
    bool headerWritten = false;
    int status = 0;
    Body responseBody;
    std::string finish;

    // Body progress.
    std::size_t part = 0;
    // Bytes of the current part already copied to the output buffer. It applies to Bytes and
    // FileRange parts; a Source part tracks its position in sourceBuf.
    std::uint64_t partOffset = 0;
    // True when the response has announced a length. `remaining` then counts down the bytes still
    // owed, and the body ends at exactly that count.
    bool limited = false;
    std::uint64_t remaining = 0;
    // Holds the last chunk read from the BodySource; the bytes from sourcePos up to sourceLen are
    // not sent yet.
    std::vector<std::byte> sourceBuf;
    std::size_t sourcePos = 0;
    std::size_t sourceLen = 0;

    Fields& header() override { return fields; }
    // The first call wins. It copies the fields, so changes a handler makes to header() afterwards
    // do not reach the client.
    void writeHeader(int code) override {
        if (headerWritten) {
            return;
        }
        headerWritten = true;
        status = code;
        sentFields.clear();
        fields.forEach([this](std::string_view n, std::string_view v) { sentFields.add(n, v); });
    }
    Body& body() override { return responseBody; }
    std::string& finishLine() override { return finish; }

    std::string_view str(Ref r) const noexcept { return {text.data() + r.off, r.len}; }

    // The 32-bit offsets suffice because onHeader counts each field against kHttp2MaxHeaderList
    // before storing it, which keeps `text` below that limit.
    Ref store(const std::uint8_t* p, std::size_t n) {
        Ref r{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(n)};
        text.append(reinterpret_cast<const char*>(p), n);
        return r;
    }

    // Returns the object to its initial state for the next request. sourceBuf keeps its size for
    // reuse; with sourcePos and sourceLen at 0, none of its old bytes can be sent.
    void reset() noexcept {
        id = 0;
        inUse = false;
        text.clear();
        refs.clear();
        method = authority = path = Ref{};
        hasMethod = hasAuthority = hasPath = false;
        headerBytes = 0;
        tooLarge = false;
        dispatched = false;
        views.clear();
        decodedPath.clear();
        fields.clear();
        sentFields.clear();
        headerWritten = false;
        status = 0;
        responseBody.clear();
        finish.clear();
        part = 0;
        partOffset = 0;
        limited = false;
        remaining = 0;
        sourcePos = 0;
        sourceLen = 0;
    }
};

// The nghttp2 callbacks, with access to the session's internals.
struct Http2ServerSession::Callbacks {
    static Http2ServerSession& self(void* user) { return *static_cast<Http2ServerSession*>(user); }

    static Stream* streamOf(nghttp2_session* session, std::int32_t id) {
        return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    // nghttp2 hands over serialised frames here, apart from the DATA frames that sendData writes.
    // Taking fewer bytes than offered is fine: with 65500 bytes buffered and 100 offered, 36 are
    // taken and nghttp2 offers the other 64 again. At the threshold WOULDBLOCK makes
    // nghttp2_session_send stop without an error.
    static ssize_t send(nghttp2_session* /*session*/, const std::uint8_t* data, std::size_t length,
                        int /*flags*/, void* user) {
        Http2ServerSession& s = self(user);
        if (s.outEnd_ >= kOutputThreshold) {
            return NGHTTP2_ERR_WOULDBLOCK;
        }
        std::size_t n = std::min(length, kOutputThreshold - s.outEnd_);
        std::memcpy(s.out_.get() + s.outEnd_, data, n);
        s.outEnd_ += n;
        return static_cast<ssize_t>(n);
    }

    // Picks the largest DATA payload that the output buffer, the peer's frame size and both
    // flow-control windows permit. The windows are signed, so the arithmetic is done in 64 bits,
    // and nghttp2 accepts no length below 1.
    static ssize_t readLength(nghttp2_session* /*session*/, std::uint8_t /*type*/,
                              std::int32_t /*id*/, std::int32_t connWindow,
                              std::int32_t streamWindow, std::uint32_t maxFrame, void* /*user*/) {
        std::int64_t n = static_cast<std::int64_t>(kHttp2MaxDataPayload);
        n = std::min<std::int64_t>(n, maxFrame);
        n = std::min<std::int64_t>(n, connWindow);
        n = std::min<std::int64_t>(n, streamWindow);
        return static_cast<ssize_t>(std::max<std::int64_t>(n, 1));
    }

    // Decides the next DATA payload; the bytes themselves are produced in
    // sendData, straight into the output buffer.
    static ssize_t readBody(nghttp2_session* /*session*/, std::int32_t /*id*/,
                            std::uint8_t* /*buf*/, std::size_t length, std::uint32_t* flags,
                            nghttp2_data_source* source, void* /*user*/) {
        auto* st = static_cast<Stream*>(source->ptr);
        Body& body = st->responseBody;
        auto parts = body.parts();
        // An announced length that has been used up ends the body even if parts are left, so a
        // handler that set Content-Length to 5 on a 10-byte body sends 5 bytes.
        if (st->limited && st->remaining == 0) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        // Moves to the first part that still has unsent bytes, skipping empty and finished ones. A
        // Source is asked for a new chunk only when the previous one is used up, since sendData
        // copies from that same buffer.
        while (st->part < parts.size()) {
            const Body::Part& p = parts[st->part];
            if (p.kind == Body::Part::Kind::Source) {
                if (st->sourcePos < st->sourceLen) {
                    break;
                }
                BodySource* src = body.source();
                if (src == nullptr) {
                    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
                }
                if (st->sourceBuf.size() < kSourceChunk) {
                    try {
                        st->sourceBuf.resize(kSourceChunk);
                    } catch (...) {
                        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
                    }
                }
                auto got = src->read(body.file(), st->sourceBuf);
                if (!got) {
                    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
                }
                // A read of zero bytes is how a source reports its end.
                if (*got == 0) {
                    ++st->part;
                    continue;
                }
                st->sourcePos = 0;
                st->sourceLen = *got;
                break;
            }
            if (st->partOffset < p.length) {
                break;
            }
            ++st->part;
            st->partOffset = 0;
        }
        if (st->part == parts.size()) {
            if (st->limited && st->remaining > 0) {
                // Fewer bytes than announced: reset so the client can tell.
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        // The loop stopped at a part with unsent bytes, and a limited body has `remaining` above 0
        // here, so n is at least 1.
        const Body::Part& p = parts[st->part];
        std::uint64_t avail = p.kind == Body::Part::Kind::Source ? st->sourceLen - st->sourcePos
                                                                 : p.length - st->partOffset;
        std::uint64_t n = std::min<std::uint64_t>(length, avail);
        if (st->limited) {
            n = std::min(n, st->remaining);
        }
        // Flagging the end on the last data frame saves an empty one. For a Source without a
        // length the end is unknown until a read returns 0, so there the EOF comes on a later call
        // as an empty DATA frame. With a length of 10, 6 bytes sent and 4 available, n equals
        // `remaining` and this frame is the last.
        bool last = st->limited ? n == st->remaining
                                : (p.kind != Body::Part::Kind::Source && n == avail &&
                                   st->part + 1 == parts.size());
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (last) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        // NO_COPY makes nghttp2 call sendData for these n bytes. The progress counters are left
        // alone here and move there, once the bytes are really in the output buffer.
        return static_cast<ssize_t>(n);
    }

    // Writes one whole DATA frame: header, optional padding length, payload, padding. outEnd_
    // moves only at the end, so an early return leaves no partial frame in the output.
    static int sendData(nghttp2_session* /*session*/, nghttp2_frame* frame,
                        const std::uint8_t* framehd, std::size_t length,
                        nghttp2_data_source* source, void* user) {
        Http2ServerSession& s = self(user);
        auto* st = static_cast<Stream*>(source->ptr);
        std::size_t pad = frame->data.padlen;
        std::size_t need = kFrameHeader + pad + length;
        // Checked before any counter changes, because after WOULDBLOCK nghttp2 calls again later
        // with the same frame.
        if (s.outEnd_ + need > kOutputCapacity) {
            return NGHTTP2_ERR_WOULDBLOCK;
        }
        std::byte* dst = s.out_.get() + s.outEnd_;
        // nghttp2's padlen includes the byte that states the padding length. With pad = 5 that
        // byte holds 4, the payload starts one byte later and 4 zero bytes follow it; with pad = 1
        // the byte holds 0 and nothing follows.
        std::byte* payload = dst + kFrameHeader + (pad > 0 ? 1 : 0);
        Body& body = st->responseBody;
        const Body::Part& p = body.parts()[st->part];
        switch (p.kind) {
        case Body::Part::Kind::Bytes:
            std::memcpy(payload, body.bytes(p).data() + st->partOffset, length);
            st->partOffset += length;
            break;
        case Body::Part::Kind::FileRange: {
            auto got = body.file().pread({payload, length}, p.offset + st->partOffset);
            if (!got || *got != length) {
                // The file shrank or failed: reset rather than send a short body.
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
            st->partOffset += length;
            break;
        }
        case Body::Part::Kind::Source:
            std::memcpy(payload, st->sourceBuf.data() + st->sourcePos, length);
            st->sourcePos += length;
            break;
        }
        if (st->limited) {
            st->remaining -= length;
        }
        std::memcpy(dst, framehd, kFrameHeader);
        if (pad > 0) {
            dst[kFrameHeader] = static_cast<std::byte>(pad - 1);
            std::memset(payload + length, 0, pad - 1);
        }
        s.outEnd_ += need;
        // PAUSE tells nghttp2 that this frame was sent in full but that it should stop for now;
        // WOULDBLOCK here would make it send the same frame again.
        return s.outEnd_ >= kOutputThreshold ? NGHTTP2_ERR_PAUSE : 0;
    }

    // Binds a pooled Stream to a new request. When none is to be had, the temporary failure makes
    // nghttp2 reset this one stream and the connection carries on.
    static int beginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;
        }
        Http2ServerSession& s = self(user);
        Stream* st = s.acquireStream(frame->hd.stream_id);
        if (st == nullptr) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        if (nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, st) != 0) {
            s.releaseStream(st);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int onHeader(nghttp2_session* session, const nghttp2_frame* frame,
                        const std::uint8_t* name, std::size_t namelen, const std::uint8_t* value,
                        std::size_t valuelen, std::uint8_t /*flags*/, void* /*user*/) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0; // trailers are not used
        }
        Stream* st = streamOf(session, frame->hd.stream_id);
        if (st == nullptr || st->tooLarge) {
            return 0;
        }
        // Each field counts 32 bytes on top of its name and value, the way HTTP/2 defines the
        // header list size: ":method" with "GET" counts 7 + 3 + 32 = 42. A total equal to the
        // limit is still accepted.
        st->headerBytes += namelen + valuelen + 32;
        if (st->headerBytes > kHttp2MaxHeaderList) {
            st->tooLarge = true;
            return 0;
        }
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        try {
            // Other pseudo-header fields, such as ":scheme", count towards the size but are not
            // stored.
            if (!n.empty() && n[0] == ':') {
                if (n == ":method") {
                    st->method = st->store(value, valuelen);
                    st->hasMethod = true;
                } else if (n == ":authority") {
                    st->authority = st->store(value, valuelen);
                    st->hasAuthority = true;
                } else if (n == ":path") {
                    st->path = st->store(value, valuelen);
                    st->hasPath = true;
                }
                return 0;
            }
            Stream::FieldRef f;
            f.name = st->store(name, namelen);
            f.value = st->store(value, valuelen);
            st->refs.push_back(f);
        } catch (...) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        return 0;
    }

    // For HEADERS nghttp2 calls this after the complete header block, including CONTINUATION
    // frames. The request is served at once without waiting for its body; no callback for DATA
    // chunks is installed, so body bytes are dropped.
    static int frameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;
        }
        Stream* st = streamOf(session, frame->hd.stream_id);
        if (st == nullptr || st->dispatched) {
            return 0;
        }
        try {
            self(user).dispatch(*st);
        } catch (...) {
            // An exception must not travel through nghttp2's C code, so it becomes a callback
            // failure, which makes receive() fail and ends the connection.
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return self(user).fatal_ ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
    }

    // Runs when nghttp2 is done with a stream, whether it completed or was reset. Until then
    // nghttp2 may still call readBody and sendData with the Stream pointer, so the Stream must not
    // return to the pool earlier.
    static int streamClose(nghttp2_session* session, std::int32_t id, std::uint32_t /*code*/,
                           void* user) {
        if (Stream* st = streamOf(session, id); st != nullptr) {
            self(user).releaseStream(st);
        }
        return 0;
    }
};

Http2ServerSession::Http2ServerSession(const Router& router, std::string peer)
    : router_(router), peer_(std::move(peer)) {}

Http2ServerSession::~Http2ServerSession() {
    // nghttp2 goes first, because it holds pointers to the Streams released below.
    if (session_ != nullptr) {
        nghttp2_session_del(session_);
    }
    // Streams still open when the connection ends are abandoned; their log
    // lines are written all the same.
    for (auto& st : streams_) {
        if (st->inUse) {
            releaseStream(st.get());
        }
    }
}

Result<std::unique_ptr<Http2ServerSession>>
Http2ServerSession::create(const Router& router, std::string peer, Http2Options options) {
    std::unique_ptr<Http2ServerSession> s(new (std::nothrow)
                                              Http2ServerSession(router, std::move(peer)));
    if (!s) {
        return makeError("http2: out of memory");
    }
    s->out_.reset(new (std::nothrow) std::byte[kOutputCapacity]);
    if (!s->out_) {
        return makeError("http2: out of memory");
    }

    nghttp2_session_callbacks* cbs = nullptr;
    if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) {
        return makeError(std::string("http2: ") + nghttp2_strerror(rv));
    }
    // send and sendData fill the output buffer, readLength sizes the DATA frames, and the other
    // four follow a request from its first header to the end of its stream.
    nghttp2_session_callbacks_set_send_callback(cbs, Callbacks::send);
    nghttp2_session_callbacks_set_send_data_callback(cbs, Callbacks::sendData);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, Callbacks::readLength);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::beginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::frameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::streamClose);

    // nghttp2's own flood limits (outbound ACKs, SETTINGS entries, resets,
    // CONTINUATION frames, empty frames) stay at their defaults.
    nghttp2_option* opt = nullptr;
    if (int rv = nghttp2_option_new(&opt); rv != 0) {
        nghttp2_session_callbacks_del(cbs);
        return makeError(std::string("http2: ") + nghttp2_strerror(rv));
    }
    // Closed streams are not kept for nghttp2's priority tree, which saves memory on long
    // connections.
    nghttp2_option_set_no_closed_streams(opt, 1);
    nghttp2_option_set_max_outbound_ack(opt, 1000);

    int rv = nghttp2_session_server_new2(&s->session_, cbs, s.get(), opt);
    // nghttp2 has copied the callbacks and applied the options by now, so both are freed whether
    // or not the session was created.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
        s->session_ = nullptr;
        return makeError(std::string("http2: ") + nghttp2_strerror(rv));
    }

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kHttp2StreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHttp2MaxHeaderList},
    };
    rv = nghttp2_submit_settings(s->session_, NGHTTP2_FLAG_NONE, settings,
                                 sizeof settings / sizeof settings[0]);
    if (rv == 0) {
        // Stream 0 stands for the connection. SETTINGS changes only the windows of streams, so the
        // connection's own window has to be raised separately.
        rv = nghttp2_session_set_local_window_size(s->session_, NGHTTP2_FLAG_NONE, 0,
                                                   kHttp2ConnectionWindow);
    }
    // The connection still opens, but only to deliver the GOAWAY with this error code. Setting
    // finalGoAway_ keeps maybeFinishShutdown from queueing another one.
    if (rv == 0 && options.inadequateSecurity) {
        rv = nghttp2_session_terminate_session(s->session_, NGHTTP2_INADEQUATE_SECURITY);
        s->finalGoAway_ = true;
    }
    if (rv != 0) {
        return makeError(std::string("http2: ") + nghttp2_strerror(rv));
    }
    return s;
}

// Takes a Stream from the pool or adds one to it. streams_ owns the objects through unique_ptr, so
// the pointers given to nghttp2 stay valid when the vector grows. A null result means the cap is
// reached or memory ran out.
Http2ServerSession::Stream* Http2ServerSession::acquireStream(std::int32_t id) {
    if (openStreams_ >= kMaxHeldStreams) {
        return nullptr;
    }
    Stream* st = nullptr;
    try {
        if (free_.empty()) {
            streams_.push_back(std::make_unique<Stream>());
            st = streams_.back().get();
        } else {
            st = free_.back();
            free_.pop_back();
        }
        // free_ can hold at most one entry per Stream, so room for streams_.size() entries lets
        // the noexcept releaseStream push without allocating.
        free_.reserve(streams_.size());
    } catch (...) {
        return nullptr;
    }
    st->inUse = true;
    st->id = id;
    ++openStreams_;
    return st;
}

// Writes the handler's finish line, if any, when the stream is over rather than when the response
// was queued. The inUse test makes a second release harmless, so a Stream cannot enter free_
// twice.
void Http2ServerSession::releaseStream(Stream* st) noexcept {
    if (!st->inUse) {
        return;
    }
    if (!st->finish.empty()) {
        log::line(st->finish);
    }
    st->reset();
    --openStreams_;
    free_.push_back(st); // capacity reserved in acquireStream
}

// Turns the collected header block into a Request, runs the router and queues the response.
// serve() is called directly and submitResponse follows at once, so status, fields and body must
// be set up by the time serve() returns. The Request and its views point into this Stream and into
// peer_.
void Http2ServerSession::dispatch(Stream& st) {
    st.dispatched = true;
    if (st.tooLarge) {
        submitBare(st, 431);
        return;
    }
    st.views.clear();
    for (const auto& f : st.refs) {
        st.views.push_back({st.str(f.name), st.str(f.value)});
    }

    Request r;
    r.method = st.hasMethod ? st.str(st.method) : std::string_view{};
    r.proto = "HTTP/2.0";
    r.protoMajor = 2;
    r.protoMinor = 0;
    r.peer = peer_;
    r.fields = st.views;
    // ":authority" wins; a Host field is used only when it is absent.
    if (st.hasAuthority) {
        r.host = st.str(st.authority);
    } else if (auto h = r.header("host")) {
        r.host = *h;
    }

    // CONNECT names a host and has no path, so the target is the host and URL parsing is skipped;
    // r.path and r.rawQuery stay unset.
    if (r.method == "CONNECT") {
        r.target = r.host;
    } else {
        r.target = st.hasPath ? st.str(st.path) : std::string_view{};
        url::Target t;
        if (!url::parseTarget(r.target, false, t)) {
            submitBare(st, 400);
            return;
        }
        // The target "*" is answered here without the router: 200 for OPTIONS, 400 for other
        // methods.
        if (t.form == url::TargetForm::Asterisk) {
            submitBare(st, r.method == "OPTIONS" ? 200 : 400);
            return;
        }
        if (t.form != url::TargetForm::Origin || !url::unescapePath(t.rawPath, st.decodedPath)) {
            submitBare(st, 400);
            return;
        }
        // The decoded path lives in the Stream, not in a local, so it stays valid as long as the
        // Stream is in use.
        r.path = st.decodedPath;
        r.rawQuery = t.rawQuery;
    }

    router_.serve(st, r);
    submitResponse(st, r.isHead());
}

// Answers with a status and no fields or body of a handler. Clearing headerWritten makes
// submitResponse read the emptied `fields` instead of an older snapshot.
void Http2ServerSession::submitBare(Stream& st, int status) {
    st.fields.clear();
    st.responseBody.clear();
    st.headerWritten = false;
    st.status = status;
    submitResponse(st, false);
}

// Turns the Stream's status, fields and body into a queued nghttp2 response. Without writeHeader
// the live fields are used with status 200, and a status outside 100 to 999 becomes 500. Body
// bytes are not touched here; readBody and sendData fetch them as output room and flow control
// allow.
void Http2ServerSession::submitResponse(Stream& st, bool head) {
    const Fields& f = st.headerWritten ? st.sentFields : st.fields;
    int status = st.status != 0 ? st.status : 200;
    if (status < 100 || status > 999) {
        status = 500;
    }
    bool bodyAllowed = status >= 200 && status != 204 && status != 304;
    Body& body = st.responseBody;

    nvText_.clear();
    nvOffsets_.clear();
    // Text is gathered in one string and remembered by offsets, as the string may move while it
    // grows. After ":status" = "200" and the name "date", nvText_ starts with ":status200date" and
    // nvOffsets_ holds 0, 7, 10, 14.
    auto push = [this](std::string_view name, std::string_view value) {
        nvOffsets_.push_back(nvText_.size());
        nvText_.append(name);
        nvOffsets_.push_back(nvText_.size());
        nvText_.append(value);
    };
    char num[24];
    // The result points into `num`, so it must be used before the next call; push copies it right
    // away. 24 bytes are enough for the 20 digits of the largest 64-bit value.
    auto digits = [&num](std::uint64_t v) {
        auto res = std::to_chars(num, num + sizeof num, v);
        return std::string_view(num, static_cast<std::size_t>(res.ptr - num));
    };

    // HTTP/2 requires pseudo-header fields ahead of regular ones, so ":status" is pushed first.
    push(":status", digits(static_cast<std::uint64_t>(status)));
    std::optional<std::string_view> contentLength;
    bool hasDate = false;
    bool closeConnection = false;
    thread_local std::string lowerName;
    f.forEach([&](std::string_view name, std::string_view value) {
        if (text::equalsIgnoreCase(name, "connection")) {
            closeConnection = closeConnection || hasToken(value, "close");
            return;
        }
        if (isConnectionSpecific(name)) {
            return;
        }
        if (text::equalsIgnoreCase(name, "content-length")) {
            // With repeated Content-Length fields the first one counts. It is held back here and
            // written below once it has been parsed, so at most one goes out.
            if (!contentLength) {
                contentLength = value;
            }
            return;
        }
        // HTTP/2 field names must be lower case, whereas handlers may use any case.
        lowerName.assign(name);
        for (char& c : lowerName) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c + ('a' - 'A'));
            }
        }
        auto* np = reinterpret_cast<const std::uint8_t*>(lowerName.data());
        auto* vp = reinterpret_cast<const std::uint8_t*>(value.data());
        if (lowerName.empty() || lowerName[0] == ':' ||
            nghttp2_check_header_name(np, lowerName.size()) == 0 ||
            nghttp2_check_header_value(vp, value.size()) == 0) {
            return; // not expressible in HTTP/2: leave it out
        }
        hasDate = hasDate || lowerName == "date";
        push(lowerName, value);
    });
    if (!hasDate) {
        push("date", httpDateNow());
    }

    std::optional<std::uint64_t> length;
    if (contentLength) {
        length = parseContentLength(*contentLength);
        if (!length) {
            logLine("http2: invalid Content-Length \"", *contentLength, "\" set by the handler");
        }
    }
    // Works out a length when the handler gave none or an invalid one. A BodySource is left out
    // because its size is not known in advance. So is a HEAD response with an empty body:
    // announcing 0 could contradict what GET would return.
    if (!length && bodyAllowed && body.source() == nullptr && !(head && body.empty())) {
        length = body.knownLength();
    }
    if (length && bodyAllowed) {
        push("content-length", digits(*length));
    }

    // Pointers are taken only now that nvText_ has stopped growing. Each value ends where the next
    // name begins, and the last one ends with the string. nghttp2 copies names and values during
    // submission, so both buffers can be reused for the next response.
    thread_local std::vector<nghttp2_nv> nv;
    nv.clear();
    for (std::size_t i = 0; i + 1 < nvOffsets_.size(); i += 2) {
        std::size_t nameEnd = nvOffsets_[i + 1];
        std::size_t valueEnd = i + 2 < nvOffsets_.size() ? nvOffsets_[i + 2] : nvText_.size();
        nghttp2_nv e{};
        e.name = reinterpret_cast<std::uint8_t*>(nvText_.data() + nvOffsets_[i]);
        e.namelen = nameEnd - nvOffsets_[i];
        e.value = reinterpret_cast<std::uint8_t*>(nvText_.data() + nameEnd);
        e.valuelen = valueEnd - nameEnd;
        e.flags = NGHTTP2_NV_FLAG_NONE;
        nv.push_back(e);
    }

    bool sendBody = bodyAllowed && !head && !body.empty() && !(length && *length == 0);
    nghttp2_data_provider provider{};
    if (sendBody) {
        st.part = 0;
        st.partOffset = 0;
        // A length set by the handler binds the body in both directions: a longer body is cut at
        // that point, and a shorter one makes readBody fail and the stream reset.
        st.limited = length.has_value();
        st.remaining = length.value_or(0);
        provider.source.ptr = &st;
        provider.read_callback = Callbacks::readBody;
    } else {
        body.clear(); // nothing to stream: close the file now
    }
    if (closeConnection && !shutdownNoticed_) {
        // The handler wants this client gone: stop new streams now, finish
        // the open ones, then send the final GOAWAY. The notice goes out
        // ahead of the response, so the client learns of it with the answer.
        shutdownNoticed_ = true;
        int rv = nghttp2_submit_shutdown_notice(session_);
        if (rv != 0 && nghttp2_is_fatal(rv)) {
            fatal_ = true;
            return;
        }
    }
    // Without a provider nghttp2 ends the stream with the HEADERS frame. With one, &st must remain
    // valid until streamClose.
    int rv = nghttp2_submit_response(session_, st.id, nv.data(), nv.size(),
                                     sendBody ? &provider : nullptr);
    if (rv != 0) {
        if (nghttp2_is_fatal(rv)) {
            fatal_ = true;
            return;
        }
        // No response could be queued: end the stream so the client is not
        // left waiting, and let go of the file.
        body.clear();
        rv = nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
        if (rv != 0 && nghttp2_is_fatal(rv)) {
            fatal_ = true;
        }
    }
}

// Second half of a graceful shutdown: once the notice is queued and the last open stream is gone,
// queues the GOAWAY that names the last stream processed. Called after input and after output,
// since a stream can end in either.
void Http2ServerSession::maybeFinishShutdown() noexcept {
    if (!shutdownNoticed_ || finalGoAway_ || openStreams_ != 0 || fatal_) {
        return;
    }
    finalGoAway_ = true;
    int rv = nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                                   nghttp2_session_get_last_proc_stream_id(session_),
                                   NGHTTP2_NO_ERROR, nullptr, 0);
    if (rv != 0 && nghttp2_is_fatal(rv)) {
        fatal_ = true;
    }
}

Result<void> Http2ServerSession::receive(std::span<const std::byte> data) noexcept {
    if (fatal_) {
        return makeError("http2: session failed");
    }
    // The number of bytes taken is not compared with the input size: none of the receive callbacks
    // here pauses nghttp2, so without an error it consumes all of the input.
    ssize_t rv = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    if (rv < 0) {
        fatal_ = true;
        return makeError(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
    }
    if (fatal_) {
        return makeError("http2: session failed");
    }
    maybeFinishShutdown();
    return {};
}

// Fills the output buffer up to the threshold. The second pass runs only when the first closed the
// last stream and so queued the final GOAWAY, which would otherwise stay out of this output.
Result<void> Http2ServerSession::produce() noexcept {
    for (int pass = 0; pass < 2 && !fatal_; ++pass) {
        if (outEnd_ >= kOutputThreshold) {
            break;
        }
        int rv = nghttp2_session_send(session_);
        if (rv != 0) {
            fatal_ = true;
            return makeError(std::string("http2: ") + nghttp2_strerror(rv));
        }
        // Streams that closed while sending may complete a graceful shutdown.
        bool before = finalGoAway_;
        maybeFinishShutdown();
        if (finalGoAway_ == before) {
            break;
        }
    }
    if (fatal_) {
        return makeError("http2: session failed");
    }
    return {};
}

// The span points into the session's buffer and is valid until the next produce() or consume().
std::span<const std::byte> Http2ServerSession::output() const noexcept {
    return {out_.get() + outBegin_, outEnd_ - outBegin_};
}

// The buffer is linear, not a ring: space in front of outBegin_ is regained only when everything
// has been consumed and both offsets return to 0.
void Http2ServerSession::consume(std::size_t n) noexcept {
    outBegin_ += std::min(n, outEnd_ - outBegin_);
    if (outBegin_ == outEnd_) {
        outBegin_ = outEnd_ = 0;
    }
}

bool Http2ServerSession::wantRead() const noexcept {
    return !fatal_ && nghttp2_session_want_read(session_) != 0;
}

std::size_t Http2ServerSession::outboundBacklog() const noexcept {
    return fatal_ ? 0 : nghttp2_session_get_outbound_queue_size(session_);
}

// Bytes already serialised count even after a fatal error; nghttp2 is asked only while the session
// is sound.
bool Http2ServerSession::wantWrite() const noexcept {
    return outEnd_ > outBegin_ || (!fatal_ && nghttp2_session_want_write(session_) != 0);
}

namespace {

// Drives one session over a transport on the connection's worker: reads
// while output is flowing, writes as the socket allows, never blocks.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    // timer_ takes its executor from t_, so t_ has to be declared, and thereby initialised, before
    // it.
    Http2Connection(std::unique_ptr<Transport> t, std::unique_ptr<Http2ServerSession> s)
        : t_(std::move(t)), s_(std::move(s)), timer_(t_->socket().get_executor()),
          in_(new std::byte[kReadChunk]) {}

    // Runs on every wake-up. Nothing may escape into the worker's event
    // loop: a failure here ends this connection only.
    void run() noexcept {
        try {
            step();
        } catch (...) {
            shutdown();
        }
    }

private:
    // One wake-up: up to kRoundsPerWakeup rounds of writing all that can be written and then
    // reading one chunk. Each way out has ended the connection, armed a socket wait or posted
    // another run. After shutdown() s_ is null, so each caller here returns without touching it
    // again.
    void step() {
        if (closed_) {
            return;
        }
        for (int round = 0; round < kRoundsPerWakeup; ++round) {
            if (!flush()) {
                return;
            }
            // Nothing is buffered and nghttp2 has nothing to send. After a final GOAWAY the linger
            // period starts and reading goes on; if nghttp2 also wants no more input, the sending
            // side ends at once.
            if (!lingering_ && s_->output().empty() && !s_->wantWrite()) {
                if (s_->closing()) {
                    startLinger();
                } else if (!s_->wantRead()) {
                    drain();
                    // drain() has already run a nested step, which may have closed the connection,
                    // so this one must stop here.
                    return;
                }
            }
            // Keep reading while output waits for the socket, so a client that
            // sends before it reads cannot wedge the connection, but only while
            // the frames queued for sending stay few.
            if (readBlocked_ || (blocked_ && s_->outboundBacklog() >= kMaxBacklogWhileBlocked)) {
                return;
            }
            IoResult r = t_->read({in_.get(), kReadChunk});
            switch (r.status) {
            case IoStatus::Ok:
                // A successful read of no bytes is treated like a would-block; going round again
                // would only spin.
                if (r.bytes == 0) {
                    readBlocked_ = true;
                    arm(boost::asio::ip::tcp::socket::wait_read);
                    return;
                }
                if (draining_) {
                    // Ends the connection on the read that reaches the limit, which also keeps the
                    // unsigned counter from wrapping. With full chunks of 16384 bytes that is the
                    // 256th read, at 4 MiB.
                    if (r.bytes >= drainLeft_) {
                        shutdown();
                        return;
                    }
                    drainLeft_ -= r.bytes;
                    break;
                }
                // While lingering, input is read and thrown away; the session no longer sees it.
                if (!lingering_ && !s_->receive({in_.get(), r.bytes})) {
                    shutdown();
                    return;
                }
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
        // A wait is already armed, so writing is pointless for now, but the connection is alive
        // and step may go on reading.
        if (blocked_) {
            return true;
        }
        for (;;) {
            if (s_->output().empty()) {
                // After the linger period has begun no new frames are made; only output already in
                // the buffer is written.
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
                s_->consume(r.bytes);
                break;
            case IoStatus::WantWrite:
                blocked_ = true;
                arm(boost::asio::ip::tcp::socket::wait_write);
                return true;
            // Under TLS a write may first need input from the peer, so the wait is for readability
            // although it is output that is stuck.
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

    // Keeps at most one wait per direction, even when reading and writing are blocked on the same
    // one. The handler holds a shared_ptr, which keeps the connection alive and the captured
    // reference to the flag valid.
    void arm(boost::asio::ip::tcp::socket::wait_type type) {
        bool& armed = type == boost::asio::ip::tcp::socket::wait_read ? readArmed_ : writeArmed_;
        if (armed) {
            return;
        }
        armed = true;
        t_->socket().async_wait(type,
                                [self = shared_from_this(), &armed](boost::system::error_code ec) {
                                    // Cleared before run(), which may need to arm the same
                                    // direction again.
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

    // lingering_ is set first, so the caller's loop from here on drops input and makes no new
    // output. The timer handler also runs if the connection closed meanwhile; drain() checks
    // closed_ for that.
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
        // Both flags are set before run() re-enters step: lingering_ keeps it from coming back
        // here, and draining_ starts the byte count. lingering_ is not yet set when drain() comes
        // straight from step.
        lingering_ = true;
        draining_ = true;
        drainLeft_ = kMaxDrainBytes;
        t_->shutdownWrite();
        run();
    }

    // Ends the connection, and does nothing when called again. closed_ is set first so that
    // handlers still pending return early; the object is freed when the last of them lets go of
    // its shared_ptr.
    void shutdown() noexcept {
        if (closed_) {
            return;
        }
        closed_ = true;
        try {
            timer_.cancel();
        } catch (...) {
            // The timer's handler checks closed_ when it runs.
        }
        t_->close();
        s_.reset(); // abandoned streams release their files and log now
    }

    std::unique_ptr<Transport> t_;
    std::unique_ptr<Http2ServerSession> s_;
    boost::asio::steady_timer timer_;
    std::unique_ptr<std::byte[]> in_;
    bool blocked_ = false;     // output waits for the socket
    bool readBlocked_ = false; // input waits for the socket
    // Set while a wait of that direction is pending, which is separate from blocked_ and
    // readBlocked_: under TLS a blocked write may be waiting in the read direction.
    bool readArmed_ = false;
    bool writeArmed_ = false;
    bool lingering_ = false;
    bool draining_ = false;
    // Input bytes still accepted while draining; set when draining starts.
    std::size_t drainLeft_ = 0;
    bool closed_ = false;
};

} // namespace

void startHttp2Session(std::unique_ptr<Transport> t, const Router& router, std::string peer,
                       Http2Options options) {
    auto s = Http2ServerSession::create(router, std::move(peer), options);
    if (!s) {
        logLine(s.error().message);
        t->close();
        return;
    }
    // The object must be owned by a shared_ptr before run(), because run() may call
    // shared_from_this(). This temporary owner is gone after the statement; from then on pending
    // waits and posted runs keep the connection alive.
    std::make_shared<Http2Connection>(std::move(t), std::move(*s))->run();
}

void startHttp2Session(std::unique_ptr<Transport> t, const Router& router, std::string peer) {
    // The explicit fourth argument selects the overload above.
    startHttp2Session(std::move(t), router, std::move(peer), Http2Options{});
}

} // namespace lumbra::http
