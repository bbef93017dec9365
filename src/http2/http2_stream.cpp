#include "http2/http2_stream.hpp"

#include "common/log.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

namespace lumbra::http {
namespace {

// A hard cap on streams held at once, above the announced limit, in case a
// client opens streams before it has seen our SETTINGS.
constexpr std::size_t kMaxHeldStreams = std::size_t{2} * kHttp2MaxConcurrentStreams;
// A session that held a header block this large asks, when it ends, for
// free memory to go back to the system.
constexpr std::size_t kLargeHeaderMemory = std::size_t{64} * 1024;

// Buffers of a record up to these sizes are kept for the next request;
// larger ones are given back at once.
constexpr std::size_t kKeepText = 4096;
constexpr std::size_t kKeepFields = 64;
constexpr std::size_t kKeepResponseFields = 4096;

template <typename T> void clearKeepingSmall(T& buffer, std::size_t keep) noexcept {
    if (buffer.capacity() > keep) {
        T().swap(buffer);
    } else {
        buffer.clear();
    }
}

void clearFields(Fields& f) noexcept {
    if (f.storageBytes() > kKeepResponseFields) {
        f = Fields();
    } else {
        f.clear();
    }
}

} // namespace

void Http2ServerSession::Stream::writeHeader(int code) {
    if (headerWritten) {
        return;
    }
    headerWritten = true;
    status = code;
    sentFields.clear();
    fields.forEach([this](std::string_view n, std::string_view v) { sentFields.add(n, v); });
}

Http2ServerSession::Stream::Ref Http2ServerSession::Stream::store(const std::uint8_t* p,
                                                                  std::size_t n) {
    Ref r{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(n)};
    text.append(reinterpret_cast<const char*>(p), n);
    return r;
}

std::size_t Http2ServerSession::Stream::headerMemory() const noexcept {
    return text.capacity() + refs.capacity() * sizeof(FieldRef) +
           views.capacity() * sizeof(HeaderField) + decodedPath.capacity() + finish.capacity();
}

void Http2ServerSession::Stream::dropRequest() noexcept {
    clearKeepingSmall(text, kKeepText);
    clearKeepingSmall(refs, kKeepFields);
    clearKeepingSmall(views, kKeepFields);
    clearKeepingSmall(decodedPath, kKeepText);
}

void Http2ServerSession::Stream::dropResponseFields() noexcept {
    clearFields(fields);
    clearFields(sentFields);
}

void Http2ServerSession::Stream::reset() noexcept {
    id = 0;
    inUse = false;
    dropRequest();
    method = authority = path = Ref{};
    hasMethod = hasAuthority = hasPath = false;
    headerBytes = 0;
    tooLarge = false;
    dispatched = false;
    charged = 0;
    waiting = false;
    holdsFile = false;
    dropResponseFields();
    headerWritten = false;
    status = 0;
    responseBody.clear();
    clearKeepingSmall(finish, kKeepText);
    cursor.clear();
    std::vector<std::byte>().swap(sourceBuf);
    sourcePos = 0;
    sourceLen = 0;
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
    if (!st->finish.empty()) {
        log::line(st->finish);
    }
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
    if (nghttp2_session_find_stream(session_, id) != nullptr) {
        return true;
    }
    return std::none_of(std::begin(skipped_), std::end(skipped_),
                        [id](const IdRange& r) { return id >= r.first && id <= r.last; });
}

void Http2ServerSession::refuse(std::int32_t id) noexcept {
    int rv = nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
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
    if (st.responseBody.file().isOpen()) {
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

} // namespace lumbra::http
