#include "http2/http2_session.hpp"

#include "common/event_turn.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/metrics.hpp"
#include "common/small_blocks.hpp"
#include "http/body_cursor.hpp"
#include "http/date_cache.hpp"
#include "http/request_target.hpp"
#include "http/response_head.hpp"
#include "http/stream_request.hpp"
#include "http2/http2_stream.hpp"
#include "net/buffer_pool.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>

namespace lumbra::http {
namespace {

// Frames are serialised into the output buffer until it holds this much;
// one DATA frame may go past it, so the buffer has room for one more.
constexpr std::size_t kOutputThreshold = 65536;
constexpr std::size_t kFrameHeader = 9;
constexpr std::size_t kMaxPadding = 256;
constexpr std::size_t kOutputCapacity =
    kOutputThreshold + kFrameHeader + kMaxPadding + kHttp2MaxDataPayload;
// The output buffer is the thread's while frames wait in it, and goes back
// once they are written: an idle connection holds none.
using OutputPool = ThreadBufferPool<kOutputCapacity, 16>;

// Generated bodies (inflation) are read in chunks of this size.
constexpr std::size_t kSourceChunk = 16384;

// A hard cap on streams held at once, above the announced limit, in case a
// client opens streams before it has seen our SETTINGS.
constexpr std::size_t kMaxHeldStreams = std::size_t{2} * kHttp2MaxConcurrentStreams;
// A session that held a header block this large asks, when it ends, for
// free memory to go back to the system.
constexpr std::size_t kLargeHeaderMemory = std::size_t{64} * 1024;

// Owners of the setup objects nghttp2 copies from when a session is made.
struct CallbacksFree {
    void operator()(nghttp2_session_callbacks* p) const noexcept {
        nghttp2_session_callbacks_del(p);
    }
};
struct OptionFree {
    void operator()(nghttp2_option* p) const noexcept { nghttp2_option_del(p); }
};
using CallbacksPtr = std::unique_ptr<nghttp2_session_callbacks, CallbacksFree>;
using OptionPtr = std::unique_ptr<nghttp2_option, OptionFree>;

// nghttp2 allocates a few small objects for every stream (the stream, its
// queued frames, the copy of the response head) and frees them when it
// closes: they come from the thread's reused blocks.
void* memAllocate(std::size_t size, void* /*user*/) {
    return small_blocks::allocate(size);
}
void memFree(void* p, void* /*user*/) {
    small_blocks::release(p);
}
void* memAllocateZeroed(std::size_t count, std::size_t size, void* /*user*/) {
    return small_blocks::allocateZeroed(count, size);
}
void* memReallocate(void* p, std::size_t size, void* /*user*/) {
    return small_blocks::reallocate(p, size);
}
nghttp2_mem threadBlocks{nullptr, memAllocate, memFree, memAllocateZeroed, memReallocate};

// A response field's name as HTTP/2 sends it (lower case), empty when it
// cannot be sent. A server sends few distinct names: each is lowered and
// checked once per thread, then found again by its text.
std::string_view http2FieldName(std::string_view name) {
    struct Known {
        std::string given;
        std::string lower; // empty: not expressible
    };
    constexpr std::size_t kKnown = 24;
    thread_local std::array<Known, kKnown> known;
    thread_local std::size_t count = 0;
    thread_local std::string spare; // a name beyond the known ones, until the next
    for (std::size_t i = 0; i < count; ++i) {
        if (known[i].given == name) {
            return known[i].lower;
        }
    }
    std::string& lower = count < kKnown ? known[count].lower : spare;
    lower.assign(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    if (nghttp2_check_header_name(reinterpret_cast<const std::uint8_t*>(lower.data()),
                                  lower.size()) == 0) {
        lower.clear();
    }
    if (count < kKnown) {
        known[count].given.assign(name);
        ++count;
    }
    return lower;
}

} // namespace

// The nghttp2 callbacks, with access to the session's internals.
struct Http2ServerSession::Callbacks {
    static Http2ServerSession& self(void* user) { return *static_cast<Http2ServerSession*>(user); }

    static Stream* streamOf(nghttp2_session* session, std::int32_t id) {
        return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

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
    // sendData, straight into the output buffer. A paced body sends what its
    // own pacer and the connection's allow, or waits (deferred) for the
    // connection's pace timer.
    static ssize_t readBody(nghttp2_session* session, std::int32_t id, std::uint8_t* buf,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                            void* user) {
        Http2ServerSession& s = self(user);
        if (!s.connPacer_.active()) {
            return readUnpaced(session, id, buf, length, flags, source, user);
        }
        auto* st = static_cast<Stream*>(source->ptr);
        std::int64_t waitNs = 0;
        std::size_t most = length;
        if (st->pacer.active()) {
            most = st->pacer.allowance(most, waitNs);
        }
        if (most != 0) {
            most = s.connPacer_.allowance(most, waitNs);
        }
        if (most == 0) {
            try {
                s.paced_.push_back(id);
            } catch (...) {
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
            if (s.paced_.size() == 1 || waitNs < s.paceWaitNs_) {
                s.paceWaitNs_ = std::max<std::int64_t>(waitNs, 1);
            }
            return NGHTTP2_ERR_DEFERRED;
        }
        const ssize_t n = readUnpaced(session, id, buf, most, flags, source, user);
        if (n > 0) {
            const auto sent = static_cast<std::size_t>(n);
            if (st->pacer.active()) {
                st->pacer.sent(sent);
            }
            s.connPacer_.sent(sent);
        }
        return n;
    }

    static ssize_t readUnpaced(nghttp2_session* /*session*/, std::int32_t id, std::uint8_t* /*buf*/,
                               std::size_t length, std::uint32_t* flags,
                               nghttp2_data_source* source, void* user) {
        auto* st = static_cast<Stream*>(source->ptr);
        BodyCursor& c = st->cursor;
        for (;;) {
            if (st->sourcePos < st->sourceLen) {
                const std::size_t staged = st->sourceLen - st->sourcePos;
                const std::size_t n = std::min(length, staged);
                *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
                if (n == staged && c.left() == std::optional<std::uint64_t>(0)) {
                    *flags |= NGHTTP2_DATA_FLAG_EOF;
                }
                return static_cast<ssize_t>(n);
            }
            const BodyCursor::Slice slice = c.peek(length);
            switch (slice.state) {
            case BodyCursor::State::Done:
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                return 0;
            case BodyCursor::State::Short:
                // Fewer bytes than announced: reset so the client can tell.
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            case BodyCursor::State::Bytes:
            case BodyCursor::State::File:
                *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
                if (c.endsAfter(slice.length)) {
                    *flags |= NGHTTP2_DATA_FLAG_EOF;
                }
                return static_cast<ssize_t>(slice.length);
            case BodyCursor::State::Source:
                if (st->sourceBuf.size() < kSourceChunk) {
                    try {
                        st->sourceBuf.resize(kSourceChunk);
                    } catch (...) {
                        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
                    }
                }
                st->sourcePos = 0;
                st->sourceLen = c.readSource(st->sourceBuf);
                if (st->sourceLen == BodyCursor::kAgain) {
                    // Work done, nothing to show yet: the stream waits for
                    // the connection's next turn (resumeDeferred).
                    st->sourceLen = 0;
                    try {
                        self(user).deferred_.push_back(id);
                    } catch (...) {
                        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
                    }
                    return NGHTTP2_ERR_DEFERRED;
                }
                break; // staged bytes, or the next part, or the end
            }
        }
    }

    static int sendData(nghttp2_session* /*session*/, nghttp2_frame* frame,
                        const std::uint8_t* framehd, std::size_t length,
                        nghttp2_data_source* source, void* user) {
        Http2ServerSession& s = self(user);
        auto* st = static_cast<Stream*>(source->ptr);
        std::size_t pad = frame->data.padlen;
        std::size_t need = kFrameHeader + pad + length;
        if (s.outEnd_ + need > kOutputCapacity) {
            return NGHTTP2_ERR_WOULDBLOCK;
        }
        std::byte* dst = s.out_.get() + s.outEnd_;
        std::byte* payload = dst + kFrameHeader + (pad > 0 ? 1 : 0);
        if (st->sourcePos < st->sourceLen) {
            std::memcpy(payload, st->sourceBuf.data() + st->sourcePos, length);
            st->sourcePos += length;
        } else {
            BodyCursor& c = st->cursor;
            const BodyCursor::Slice slice = c.peek(length);
            if (slice.length != length) {
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
            if (slice.state == BodyCursor::State::Bytes) {
                std::memcpy(payload, slice.bytes.data(), length);
            } else if (slice.state == BodyCursor::State::File) {
                auto got = st->exchange.body().file().pread({payload, length}, slice.offset);
                if (!got || *got != length) {
                    // The file shrank or failed: reset rather than send a short body.
                    c.markShort();
                    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
                }
            } else {
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
            c.consume(length);
        }
        std::memcpy(dst, framehd, kFrameHeader);
        if (pad > 0) {
            dst[kFrameHeader] = static_cast<std::byte>(pad - 1);
            std::memset(payload + length, 0, pad - 1);
        }
        s.outEnd_ += need;
        return s.outEnd_ >= kOutputThreshold ? NGHTTP2_ERR_PAUSE : 0;
    }

    // HEADERS opening a stream below one already used, whose id was skipped
    // over, is a protocol error (nghttp2 cannot tell it from a closed one).
    // Header blocks and resets are counted here too, frame by frame: a block
    // past its bound or a reset flood ends the connection.
    static int beginFrame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user) {
        Http2ServerSession& s = self(user);
        if (hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_CONTINUATION) {
            if (!s.countBlockFrame(hd->type, hd->flags, hd->length)) {
                return 0;
            }
        } else if (hd->type == NGHTTP2_RST_STREAM) {
            s.countReset();
            return 0;
        }
        if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0) {
            return 0;
        }
        if (s.knownRequestId(hd->stream_id) || s.finalGoAway_) {
            return 0;
        }
        s.finalGoAway_ = true;
        int rv = nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
        return rv != 0 && nghttp2_is_fatal(rv) ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
    }

    // A stream without a record (no room in the pool or the header budget)
    // is refused once its header block has been read.
    static int beginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;
        }
        Http2ServerSession& s = self(user);
        Stream* st = s.acquireStream(frame->hd.stream_id);
        if (st != nullptr &&
            nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, st) != 0) {
            s.releaseStream(st);
        }
        return 0;
    }

    static int onHeader(nghttp2_session* session, const nghttp2_frame* frame,
                        const std::uint8_t* name, std::size_t namelen, const std::uint8_t* value,
                        std::size_t valuelen, std::uint8_t /*flags*/, void* /*user*/) {
        if (frame->hd.type != NGHTTP2_HEADERS) {
            return 0;
        }
        Stream* st = streamOf(session, frame->hd.stream_id);
        if (st == nullptr || st->malformed) {
            return 0;
        }
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        const bool trailer = frame->headers.cat != NGHTTP2_HCAT_REQUEST;
        switch (st->check.field(n, {reinterpret_cast<const char*>(value), valuelen}, trailer)) {
        case Http2RequestCheck::Verdict::Malformed:
            st->malformed = true;
            return 0;
        case Http2RequestCheck::Verdict::Drop:
            return 0;
        case Http2RequestCheck::Verdict::Keep:
            break;
        }
        if (trailer || st->tooLarge) {
            return 0; // trailers are checked, not used
        }
        st->headerBytes += namelen + valuelen + 32;
        if (st->headerBytes > kHttp2MaxHeaderList) {
            st->tooLarge = true;
            return 0;
        }
        try {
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

    static int frameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
            return 0;
        }
        Http2ServerSession& s = self(user);
        Stream* st = streamOf(session, frame->hd.stream_id);
        const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->hd.type == NGHTTP2_DATA || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            // The body and the trailers: Content-Length kept, trailers end it.
            if (st == nullptr || st->rejected) {
                return 0;
            }
            bool ok = !st->malformed;
            if (frame->hd.type == NGHTTP2_DATA) {
                ok = ok && st->check.data(frame->hd.length - frame->data.padlen);
            } else {
                ok = ok && ends;
            }
            if (!ok || (ends && !st->check.ended())) {
                s.resetMalformed(*st);
            }
            return s.fatal_ ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
        }
        if (st != nullptr && frame->hd.stream_id == s.cutStream_) {
            st->tooLarge = true; // its block was cut: 431, however it looks
        }
        if (st == nullptr) {
            s.refuse(frame->hd.stream_id);
        } else if (!st->tooLarge &&
                   (st->malformed || !st->check.headersDone() || (ends && !st->check.ended()))) {
            s.resetMalformed(*st);
        } else if (!st->dispatched && !st->waiting) {
            s.charge(*st);
            try {
                s.startRequest(*st);
            } catch (...) {
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            }
        }
        return s.fatal_ ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
    }

    // The record goes back to the pool; nghttp2 may keep its closed stream
    // a while (to answer late frames with STREAM_CLOSED), so the link to the
    // record is cut first.
    static int streamClose(nghttp2_session* session, std::int32_t id, std::uint32_t /*code*/,
                           void* user) {
        Stream* st = streamOf(session, id);
        if (st == nullptr) {
            return 0;
        }
        nghttp2_session_set_stream_user_data(session, id, nullptr);
        Http2ServerSession& s = self(user);
        const bool heldFile = st->holdsFile;
        s.releaseStream(st);
        if (heldFile) {
            try {
                s.resumeWaiting();
            } catch (...) {
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            }
        }
        return s.fatal_ ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
    }
};

Http2ServerSession::Http2ServerSession(const Router& router, std::string peer)
    : router_(router), peer_(std::move(peer)) {}

Http2ServerSession::~Http2ServerSession() {
    session_.reset(); // before the streams its data sources point at
    // Streams still open when the connection ends are abandoned; their log
    // lines are written all the same.
    for (auto& st : streams_) {
        if (st->inUse) {
            releaseStream(st.get());
        }
    }
    OutputPool::give(std::move(out_));
    if (heldMuch_) {
        memory::releaseFreedMemory();
    }
}

Result<std::unique_ptr<Http2ServerSession>>
Http2ServerSession::create(const Router& router, std::string peer, Http2Options options) {
    std::unique_ptr<Http2ServerSession> s(new (std::nothrow)
                                              Http2ServerSession(router, std::move(peer)));
    if (!s) {
        return makeError("http2: out of memory");
    }

    CallbacksPtr cbs;
    {
        nghttp2_session_callbacks* raw = nullptr;
        if (int rv = nghttp2_session_callbacks_new(&raw); rv != 0) {
            return makeError(std::string("http2: ") + nghttp2_strerror(rv));
        }
        cbs.reset(raw);
    }
    nghttp2_session_callbacks_set_send_callback(cbs.get(), Callbacks::send);
    nghttp2_session_callbacks_set_send_data_callback(cbs.get(), Callbacks::sendData);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs.get(),
                                                                   Callbacks::readLength);
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs.get(), Callbacks::beginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs.get(), Callbacks::beginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs.get(), Callbacks::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs.get(), Callbacks::frameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs.get(), Callbacks::streamClose);

    // nghttp2's own flood limits (outbound ACKs, SETTINGS entries, resets,
    // CONTINUATION frames, empty frames) stay at their defaults.
    OptionPtr opt;
    {
        nghttp2_option* raw = nullptr;
        if (int rv = nghttp2_option_new(&raw); rv != 0) {
            return makeError(std::string("http2: ") + nghttp2_strerror(rv));
        }
        opt.reset(raw);
    }
    nghttp2_option_set_max_outbound_ack(opt.get(), 1000);
    // The rules of HTTP/2 requests are checked here (Http2RequestCheck), not
    // by the library, whose checks refuse a request without :authority and
    // Host, which RFC 9113 allows.
    nghttp2_option_set_no_http_messaging(opt.get(), 1);
    // Header blocks are bounded by their bytes (countBlockFrame), not by the
    // number of frames they are split into; resets by countReset, which
    // answers a flood with ENHANCE_YOUR_CALM before the library's own
    // limiter (twice as lenient) would with INTERNAL_ERROR.
    nghttp2_option_set_max_continuations(opt.get(), kHttp2MaxHeaderBlockWire / 9 + 1);
    nghttp2_option_set_stream_reset_rate_limit(opt.get(), 2 * kHttp2ResetBurst,
                                               2 * kHttp2ResetRate);

    nghttp2_session* raw = nullptr;
    int rv = nghttp2_session_server_new3(&raw, cbs.get(), s.get(), opt.get(), &threadBlocks);
    if (rv != 0) {
        return makeError(std::string("http2: ") + nghttp2_strerror(rv));
    }
    s->session_.reset(raw);
    s->logRefusals_ = options.logRefusals;
    s->downloadRate_ = options.downloadRate;

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kHttp2StreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHttp2MaxHeaderList},
    };
    rv = nghttp2_submit_settings(s->session_.get(), NGHTTP2_FLAG_NONE, settings,
                                 sizeof settings / sizeof settings[0]);
    if (rv == 0) {
        rv = nghttp2_session_set_local_window_size(s->session_.get(), NGHTTP2_FLAG_NONE, 0,
                                                   kHttp2ConnectionWindow);
    }
    if (rv == 0 && options.inadequateSecurity) {
        rv = nghttp2_session_terminate_session(s->session_.get(), NGHTTP2_INADEQUATE_SECURITY);
        s->finalGoAway_ = true;
    }
    if (rv != 0) {
        return makeError(std::string("http2: ") + nghttp2_strerror(rv));
    }
    return s;
}

void Http2ServerSession::dispatch(Stream& st) {
    Request r;
    dispatchStreamRequest(
        st, st.exchange, "HTTP/2.0", 2, peer_, router_, r,
        [this, &st](int status) { submitBare(st, status); },
        [this, &st](bool isHead) { submitResponse(st, isHead); });
}

void Http2ServerSession::submitBare(Stream& st, int status) {
    st.exchange.replace(status);
    submitResponse(st, false);
}

void Http2ServerSession::submitResponse(Stream& st, bool head) {
    Body& body = st.exchange.body();
    // The head's names and values are pointed at where they are (nghttp2
    // copies them before submit returns): the handler's values in its
    // fields, field names as lower-cased once per thread, Date from the
    // thread's clock, numbers in buffers of this frame.
    thread_local std::vector<nghttp2_nv> nv;
    nv.clear();
    auto pushField = [](std::string_view name, std::string_view value) {
        nghttp2_nv e{};
        e.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
        e.namelen = name.size();
        e.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
        e.valuelen = value.size();
        e.flags = NGHTTP2_NV_FLAG_NONE;
        nv.push_back(e);
    };
    struct Number {
        char text[24];
        std::string_view of(std::uint64_t v) noexcept {
            auto res = std::to_chars(text, text + sizeof text, v);
            return {text, static_cast<std::size_t>(res.ptr - text)};
        }
    };
    Number statusText;
    Number length;
    struct Visitor {
        decltype(pushField)& push;
        Number& statusText;
        void status(const ResponseHead& h) {
            push(":status", statusText.of(static_cast<std::uint64_t>(h.status)));
        }
        void field(std::string_view name, std::string_view value, FieldUse use) {
            if (use != FieldUse::Pass) {
                return; // connection fields have no place in HTTP/2
            }
            const std::string_view lower = http2FieldName(name);
            auto* vp = reinterpret_cast<const std::uint8_t*>(value.data());
            if (lower.empty() || nghttp2_check_header_value(vp, value.size()) == 0) {
                return; // not expressible in HTTP/2: leave it out
            }
            push(lower, value);
        }
    } visit{pushField, statusText};
    const ResponseHead h = st.exchange.serialiseHead(head, visit);
    metrics::countResponse(metrics::Protocol::Http2, h.status);
    if (!h.hasDate) {
        pushField("date", httpDateNow());
    }
    if (h.contentLength) {
        pushField("content-length", length.of(*h.contentLength));
    }
    const bool closeConnection = h.connectionClose;

    // A declared length with nothing behind it resets the stream once the
    // head is out, rather than ending it with fewer bytes than announced.
    const bool sendBody = h.bodyLimit != std::optional<std::uint64_t>(0);
    nghttp2_data_provider provider{};
    if (sendBody) {
        st.cursor.start(body, h.bodyLimit);
        st.sourcePos = 0;
        st.sourceLen = 0;
        // The connection's pacer runs from the first paced body on
        // (TotalDownloadRate may come with a reload).
        if (connPacer_.active() || connPacer_.start(downloadRate_)) {
            st.pacer.start(downloadRate_, false);
        }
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
        int rv = nghttp2_submit_shutdown_notice(session_.get());
        if (rv != 0 && nghttp2_is_fatal(rv)) {
            fatal_ = true;
            return;
        }
    }
    int rv = nghttp2_submit_response(session_.get(), st.id, nv.data(), nv.size(),
                                     sendBody ? &provider : nullptr);
    st.dropResponseFields(); // nghttp2 holds its own copy of the head
    if (rv != 0) {
        if (nghttp2_is_fatal(rv)) {
            fatal_ = true;
            return;
        }
        // No response could be queued: end the stream so the client is not
        // left waiting, and let go of the file.
        body.clear();
        rv = nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id,
                                       NGHTTP2_INTERNAL_ERROR);
        if (rv != 0 && nghttp2_is_fatal(rv)) {
            fatal_ = true;
        }
    }
}

void Http2ServerSession::maybeFinishShutdown() noexcept {
    if (!shutdownNoticed_ || finalGoAway_ || openStreams_ != 0 || fatal_) {
        return;
    }
    finalGoAway_ = true;
    int rv = nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                                   nghttp2_session_get_last_proc_stream_id(session_.get()),
                                   NGHTTP2_NO_ERROR, nullptr, 0);
    if (rv != 0 && nghttp2_is_fatal(rv)) {
        fatal_ = true;
    }
}

// What the guard lets through goes to nghttp2.
struct Http2ServerSession::GuardSink final : Http2BlockGuard::Sink {
    Http2ServerSession& s;
    ssize_t error = 0;

    explicit GuardSink(Http2ServerSession& session) noexcept : s(session) {}

    bool forward(std::span<const std::uint8_t> bytes) override {
        const ssize_t rv = nghttp2_session_mem_recv(s.session_.get(), bytes.data(), bytes.size());
        if (rv < 0) {
            error = rv;
            s.fatal_ = true;
        }
        return !s.fatal_;
    }
    void oversized(std::int32_t stream) override { s.cutStream_ = stream; }
    void droppedBlock(std::int32_t stream) override {
        // Trailers that cannot be read: a stream whose answer is complete
        // is told to stop sending, without error; any other finishes its
        // answer and ends with the connection.
        if (nghttp2_session_get_stream_local_close(s.session_.get(), stream) == 1) {
            const int rv = nghttp2_submit_rst_stream(s.session_.get(), NGHTTP2_FLAG_NONE, stream,
                                                     NGHTTP2_NO_ERROR);
            if (rv != 0 && nghttp2_is_fatal(rv)) {
                s.fatal_ = true;
            }
        }
    }
    void flood() override {
        if (!s.finalGoAway_) {
            s.calm("header block over " + std::to_string(kHttp2MaxHeaderBlockWire) + " bytes");
        }
    }
};

Result<void> Http2ServerSession::receive(std::span<const std::byte> data) noexcept {
    if (fatal_) {
        return makeError("http2: session failed");
    }
    GuardSink sink(*this);
    // The requests in `data` were read before now: work done from here on
    // may be shared among them.
    const event_turn::Arrived arrived(event_turn::noteRead());
    try {
        guard_.feed({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, sink);
    } catch (...) {
        fatal_ = true;
        return makeError("http2: out of memory");
    }
    if (sink.error < 0) {
        return makeError(std::string("http2: ") + nghttp2_strerror(static_cast<int>(sink.error)));
    }
    if (fatal_) {
        return makeError("http2: session failed");
    }
    if (cutStream_ != 0 && !cutHandled_) {
        windDownAfterCut();
    }
    maybeFinishShutdown();
    return {};
}

// A block was cut for a string over the HPACK limit (its stream has been
// answered 431): no stream after it is processed, the ones before finish,
// then the final GOAWAY ends the connection without error.
void Http2ServerSession::windDownAfterCut() noexcept {
    cutHandled_ = true;
    if (logRefusals_) {
        try {
            log::line("http2: " + peer_ + ": header field over " +
                      std::to_string(Http2BlockGuard::kMaxString) +
                      " bytes, answered 431 and connection closed");
        } catch (...) {
            // Out of memory: the line is lost.
        }
    }
    if (finalGoAway_) {
        return;
    }
    shutdownNoticed_ = true;
    const int rv = nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, cutStream_,
                                         NGHTTP2_NO_ERROR, nullptr, 0);
    if (rv != 0 && nghttp2_is_fatal(rv)) {
        fatal_ = true;
    }
}

Result<void> Http2ServerSession::produce() noexcept {
    if (!out_) {
        out_ = OutputPool::take();
        if (!out_) {
            fatal_ = true;
            return makeError("http2: out of memory");
        }
    }
    for (int pass = 0; pass < 2 && !fatal_; ++pass) {
        if (outEnd_ >= kOutputThreshold) {
            break;
        }
        int rv = nghttp2_session_send(session_.get());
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
    if (outEnd_ == 0) {
        OutputPool::give(std::move(out_));
    }
    return {};
}

std::span<const std::byte> Http2ServerSession::output() const noexcept {
    if (!out_) {
        return {};
    }
    return {out_.get() + outBegin_, outEnd_ - outBegin_};
}

void Http2ServerSession::consume(std::size_t n) noexcept {
    outBegin_ += std::min(n, outEnd_ - outBegin_);
    if (outBegin_ == outEnd_) {
        outBegin_ = outEnd_ = 0;
        OutputPool::give(std::move(out_));
    }
}

bool Http2ServerSession::wantRead() const noexcept {
    return !fatal_ && nghttp2_session_want_read(session_.get()) != 0;
}

std::size_t Http2ServerSession::outboundBacklog() const noexcept {
    return fatal_ ? 0 : nghttp2_session_get_outbound_queue_size(session_.get());
}

bool Http2ServerSession::wantWrite() const noexcept {
    return outEnd_ > outBegin_ || (!fatal_ && nghttp2_session_want_write(session_.get()) != 0);
}

bool Http2ServerSession::resumeDeferred() noexcept {
    if (deferred_.empty()) {
        return false;
    }
    for (const std::int32_t id : deferred_) {
        const int rv = nghttp2_session_resume_data(session_.get(), id);
        if (rv != 0 && nghttp2_is_fatal(rv)) {
            fatal_ = true;
        }
    }
    deferred_.clear();
    return true;
}

void Http2ServerSession::resumePaced() noexcept {
    for (const std::int32_t id : paced_) {
        const int rv = nghttp2_session_resume_data(session_.get(), id);
        if (rv != 0 && nghttp2_is_fatal(rv)) {
            fatal_ = true;
        }
    }
    paced_.clear();
    paceWaitNs_ = 0;
}

bool Http2ServerSession::goAway() noexcept {
    if (fatal_) {
        return false;
    }
    finalGoAway_ = true;
    const int rv = nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
    if (rv != 0 && nghttp2_is_fatal(rv)) {
        fatal_ = true;
    }
    return !fatal_;
}

// The session's pool of stream records and the limits on what they hold.

Http2ServerSession::Stream* Http2ServerSession::acquireStream(std::int32_t id) {
    if (openStreams_ >= kMaxHeldStreams || heldHeaderBytes_ > kHttp2HeaderBudget) {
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
        free_.reserve(streams_.size());
        waiting_.reserve(streams_.size());
    } catch (...) {
        return nullptr;
    }
    st->inUse = true;
    st->id = id;
    ++openStreams_;
    return st;
}

void Http2ServerSession::releaseStream(Stream* st) noexcept {
    if (!st->inUse) {
        return;
    }
    if (st->waiting) {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), st));
    }
    st->exchange.writeLogLine();
    heldHeaderBytes_ -= st->charged;
    if (st->holdsFile) {
        --fileStreams_;
    }
    st->reset();
    --openStreams_;
    free_.push_back(st); // capacity reserved in acquireStream
}

// Brings the header memory charged for `st` up to date.
void Http2ServerSession::charge(Stream& st) noexcept {
    const std::size_t now = st.headerMemory();
    heldHeaderBytes_ = heldHeaderBytes_ - st.charged + now;
    st.charged = now;
}

// False for an id below the highest one opened that was skipped over.
bool Http2ServerSession::knownRequestId(std::int32_t id) noexcept {
    if (id > lastRequestId_) {
        if (std::int64_t{id} - lastRequestId_ > 2) {
            skipped_[skippedNext_ % std::size(skipped_)] = {lastRequestId_ + 2, id - 2};
            ++skippedNext_;
        }
        lastRequestId_ = id;
        return true;
    }
    if (nghttp2_session_find_stream(session_.get(), id) != nullptr) {
        return true;
    }
    return std::none_of(std::begin(skipped_), std::end(skipped_),
                        [id](const IdRange& r) { return id >= r.first && id <= r.last; });
}

// A request that breaks the HTTP/2 rules: its stream is reset with
// PROTOCOL_ERROR (a response under way is abandoned).
void Http2ServerSession::resetMalformed(Stream& st) noexcept {
    if (st.rejected) {
        return;
    }
    st.malformed = true;
    st.rejected = true;
    const int rv =
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id, NGHTTP2_PROTOCOL_ERROR);
    if (rv != 0 && nghttp2_is_fatal(rv)) {
        fatal_ = true;
    }
}

void Http2ServerSession::refuse(std::int32_t id) noexcept {
    int rv =
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    if (rv != 0 && nghttp2_is_fatal(rv)) {
        fatal_ = true;
    }
}

// Dispatches a complete request, or lets it wait while the connection's
// streams already hold as many files as they may. Once dispatched, the
// request's header block is let go of.
void Http2ServerSession::startRequest(Stream& st) {
    if (fileStreams_ >= kHttp2MaxFileStreams) {
        st.waiting = true;
        waiting_.push_back(&st); // capacity reserved in acquireStream
        return;
    }
    dispatch(st);
    if (st.headerMemory() > kLargeHeaderMemory) {
        heldMuch_ = true;
    }
    st.dropRequest();
    if (st.exchange.body().file().isOpen()) {
        st.holdsFile = true;
        ++fileStreams_;
    }
    charge(st);
}

void Http2ServerSession::resumeWaiting() {
    while (!waiting_.empty() && fileStreams_ < kHttp2MaxFileStreams && !fatal_) {
        Stream* st = waiting_.front();
        waiting_.erase(waiting_.begin());
        st->waiting = false;
        startRequest(*st);
    }
}

// Counts one frame of a header block; false when the block has gone past
// its bound and the connection is ending.
bool Http2ServerSession::countBlockFrame(std::uint8_t type, std::uint8_t flags,
                                         std::size_t length) noexcept {
    if (type == NGHTTP2_HEADERS) {
        blockWire_ = 0;
    }
    const bool ends = (flags & NGHTTP2_FLAG_END_HEADERS) != 0;
    if (type == NGHTTP2_HEADERS && ends) {
        return true; // the usual block: one frame
    }
    blockWire_ += kFrameHeader + length;
    if (blockWire_ > kHttp2MaxHeaderBlockWire && !finalGoAway_) {
        calm("header block over " + std::to_string(kHttp2MaxHeaderBlockWire) + " bytes");
        return false;
    }
    if (ends) {
        if (blockWire_ > kLargeHeaderMemory) {
            heldMuch_ = true;
        }
        blockWire_ = 0;
    }
    return true;
}

// Takes a token for one RST_STREAM from the client; false (and the end of
// the connection) when none is left.
bool Http2ServerSession::countReset() noexcept {
    using namespace std::chrono;
    const std::int64_t now =
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    if (resetFilledMs_ != 0) {
        resetTokens_ = std::min<double>(kHttp2ResetBurst,
                                        resetTokens_ + static_cast<double>(now - resetFilledMs_) *
                                                           kHttp2ResetRate / 1000.0);
    }
    resetFilledMs_ = now;
    if (resetTokens_ >= 1.0) {
        resetTokens_ -= 1.0;
        return true;
    }
    if (!finalGoAway_) {
        calm("stream resets faster than " + std::to_string(kHttp2ResetRate) + " a second");
    }
    return false;
}

// Ends the connection with GOAWAY(ENHANCE_YOUR_CALM): nothing more it sends
// is processed.
void Http2ServerSession::calm(std::string_view why) noexcept {
    finalGoAway_ = true;
    if (logRefusals_) {
        try {
            log::line("http2: " + peer_ + ": " + std::string(why) +
                      ", connection closed with ENHANCE_YOUR_CALM");
        } catch (...) {
            // Out of memory: the line is lost; the connection ends anyway.
        }
    }
    const int rv = nghttp2_session_terminate_session(session_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
    if (rv != 0 && nghttp2_is_fatal(rv)) {
        fatal_ = true;
    }
}

void Http2ServerSession::SessionFree::operator()(nghttp2_session* p) const noexcept {
    nghttp2_session_del(p);
}

} // namespace lumbra::http
