#include "http/http1_connection.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/connection.hpp"
#include "http/date_cache.hpp"
#include "http/http1_parser.hpp"
#include "http/status_text.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumbra::http {
namespace {

constexpr std::size_t kInitialReadBuffer = std::size_t{8} * 1024;
// An empty buffer larger than this is given back.
constexpr std::size_t kIdleReadBuffer = std::size_t{64} * 1024;
// Room for a head at the limit plus one byte, so an oversized head shows.
constexpr std::size_t kMaxReadBuffer = kMaxRequestHead + 4096;
// Pipelined answers collect in the output buffer up to this size.
constexpr std::size_t kFlushThreshold = std::size_t{64} * 1024;
// Longest chunk-size or trailer line accepted while skipping a chunked body.
constexpr std::size_t kMaxChunkLine = 4096;
// File ranges up to this size in total are read into the output buffer
// together with the head instead of being sent on their own.
constexpr std::size_t kInlineFileBytes = std::size_t{16} * 1024;
// sendfile is asked for at most this much per call.
constexpr std::size_t kSendFileChunk = std::size_t{1024} * 1024;
// Socket operations per turn before the connection lets others run.
constexpr int kOpsPerTurn = 64;
constexpr std::uint64_t kUnknownLength = std::numeric_limits<std::uint64_t>::max();
// Bytes waiting to be written: heads, inline body bytes and small file
// ranges read in place. Unlike std::string, room for a file range is handed
// out uninitialised, since pread fills it at once.
class OutBuffer {
public:
    OutBuffer() = default;
    OutBuffer(OutBuffer&& o) noexcept
        : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)),
          cap_(std::exchange(o.cap_, 0)) {}
    OutBuffer& operator=(OutBuffer&& o) noexcept {
        data_ = std::move(o.data_);
        size_ = std::exchange(o.size_, 0);
        cap_ = std::exchange(o.cap_, 0);
        return *this;
    }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return cap_; }
    bool empty() const noexcept { return size_ == 0; }
    char* data() noexcept { return data_.get(); }
    void clear() noexcept { size_ = 0; }
    // Drops bytes from the end (n <= size()).
    void truncate(std::size_t n) noexcept { size_ = n; }

    // n more bytes at the end, uninitialised; the pointer is to the first.
    char* extend(std::size_t n) {
        if (cap_ - size_ < n) {
            grow(n);
        }
        char* p = data_.get() + size_;
        size_ += n;
        return p;
    }
    void append(std::string_view s) {
        if (!s.empty()) {
            std::memcpy(extend(s.size()), s.data(), s.size());
        }
    }
    void push_back(char c) { *extend(1) = c; }

private:
    void grow(std::size_t n) {
        const std::size_t cap = std::max({cap_ * 2, size_ + n, std::size_t{1024}});
        auto fresh = std::make_unique_for_overwrite<char[]>(cap);
        if (size_ > 0) {
            std::memcpy(fresh.get(), data_.get(), size_);
        }
        data_ = std::move(fresh);
        cap_ = cap;
    }

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

// Spare buffers each worker thread keeps for its connections, and the
// largest output buffer worth keeping.
constexpr std::size_t kSpareBuffers = 64;
constexpr std::size_t kMaxSpareOutput = std::size_t{32} * 1024;

// A connection waiting for its next request holds no read or output buffer:
// it hands them to its thread's spares and takes them back when data
// arrives, so idle connections cost little memory and busy ones allocate
// nothing per request. Connections stay on one thread, so no locking.
struct SpareBuffers {
    std::vector<std::vector<char>> input;
    std::vector<OutBuffer> output;
};

SpareBuffers& spareBuffers() {
    thread_local SpareBuffers spares;
    return spares;
}

void takeInput(std::vector<char>& in) {
    auto& spare = spareBuffers().input;
    if (!spare.empty()) {
        in = std::move(spare.back());
        spare.pop_back();
    } else {
        in.resize(kInitialReadBuffer);
    }
}

void giveInput(std::vector<char>& in) {
    auto& spare = spareBuffers().input;
    if (in.size() == kInitialReadBuffer && spare.size() < kSpareBuffers) {
        spare.push_back(std::move(in));
    }
    in = std::vector<char>();
}

void takeOutput(OutBuffer& out) {
    auto& spare = spareBuffers().output;
    if (!spare.empty()) {
        out = std::move(spare.back());
        spare.pop_back();
    }
}

void giveOutput(OutBuffer& out) {
    auto& spare = spareBuffers().output;
    if (out.capacity() <= kMaxSpareOutput && spare.size() < kSpareBuffers) {
        out.clear();
        spare.push_back(std::move(out));
    }
    out = OutBuffer();
}

// Token characters: digits, letters and !#$%&'*+-.^_`|~
constexpr std::array<bool, 256> kTchar = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) {
        t[static_cast<std::size_t>(c)] =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                std::string_view::npos;
    }
    return t;
}();

bool isToken(std::string_view s) noexcept {
    if (s.empty()) {
        return false;
    }
    for (char ch : s) {
        if (!kTchar[static_cast<unsigned char>(ch)]) {
            return false;
        }
    }
    return true;
}

bool parseLength(std::string_view s, std::uint64_t& out) noexcept {
    if (s.empty() || s.size() > 19) {
        return false;
    }
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && s[0] != '+' && s[0] != '-' &&
           out <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

template <typename Fn> void forEachToken(std::string_view v, Fn&& fn) {
    while (true) {
        std::size_t comma = v.find(',');
        std::string_view e = v.substr(0, comma);
        while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) {
            e.remove_prefix(1);
        }
        while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) {
            e.remove_suffix(1);
        }
        fn(e);
        if (comma == std::string_view::npos) {
            return;
        }
        v.remove_prefix(comma + 1);
    }
}

template <typename Out> void appendNumber(Out& out, std::uint64_t n) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;
    out.append(std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

// chunk-size [ chunk-ext ]: at most 15 hex digits (so sizes stay far from
// overflow), then nothing or white space and ";" extensions without CTLs.
bool parseChunkSizeLine(std::string_view line, std::uint64_t& size) noexcept {
    std::size_t i = 0;
    std::uint64_t v = 0;
    while (i < line.size() && text::hexDigitValue(line[i]) >= 0) {
        if (i == 15) {
            return false;
        }
        v = v * 16 + static_cast<std::uint64_t>(text::hexDigitValue(line[i]));
        ++i;
    }
    if (i == 0) {
        return false;
    }
    std::string_view ext = line.substr(i);
    while (!ext.empty() && (ext.front() == ' ' || ext.front() == '\t')) {
        ext.remove_prefix(1);
    }
    if (!ext.empty() && ext.front() != ';') {
        return false;
    }
    for (char ch : ext) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return false;
        }
    }
    size = v;
    return true;
}

class Http1Connection;

// The handler's view of the response. The status line and the handler's
// fields are formatted when writeHeader is called, so later field changes
// have no effect on the wire.
class Writer final : public ResponseWriter {
public:
    explicit Writer(Http1Connection& conn) : conn_(conn) {}

    Fields& header() override { return fields_; }
    void writeHeader(int status) override;
    Body& body() override { return body_; }
    std::string& finishLine() override { return finishLine_; }

    void reset() noexcept {
        fields_.clear();
        body_.clear();
        finishLine_.clear();
        headStarted_ = false;
    }

    Http1Connection& conn_;
    Fields fields_;
    Body body_;
    std::string finishLine_;
    bool headStarted_ = false;
};

class Http1Connection final : public std::enable_shared_from_this<Http1Connection> {
public:
    Http1Connection(std::unique_ptr<Transport> t, const Router& router, std::string peer)
        : t_(std::move(t)), router_(router), peer_(std::move(peer)), writer_(*this) {}

    void start() { pump(); }

    // Formats the status line and the handler's fields into the output.
    void beginHead(int status);

private:
    enum class Phase : std::uint8_t { Reading, Sending, Lingering, Closed };
    enum class Step : std::uint8_t { Done, Wait, Fail };
    enum class Drain : std::uint8_t { None, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer };
    enum class DrainResult : std::uint8_t { Done, NeedMore, Bad };

    void pump();
    bool processInput();
    bool fillBuffer();
    void goIdle() noexcept;
    bool lingerRead();
    void wait(IoStatus s);
    void yield();
    void startLinger();
    void closeNow() noexcept;
    void abandon() noexcept;

    void serveRequest();
    void stageError(int status, std::string_view reason, bool isHead = false);
    void completeHead();
    void finishBody(bool complete);
    Step sendPending();
    Step streamNext();
    bool fileDataFollows() const noexcept;
    void ensureChunkBuffer();

    DrainResult drainBody();
    std::string_view buffered() const noexcept {
        return {in_.data() + inBegin_, inEnd_ - inBegin_};
    }

    std::unique_ptr<Transport> t_;
    const Router& router_;
    std::string peer_;
    Phase phase_ = Phase::Reading;

    // Input: bytes [inBegin_, inEnd_) of in_ are received and not yet used.
    std::vector<char> in_;
    std::size_t inBegin_ = 0;
    std::size_t inEnd_ = 0;
    bool yieldedForInput_ = false; // gave way once before the next read
    RequestParser parser_;
    RequestHead head_;

    // Skipping the request body.
    Drain drain_ = Drain::None;
    std::uint64_t drainLeft_ = 0;
    std::uint64_t drainBudget_ = 0;
    std::uint64_t lingerLeft_ = 0;

    // Output: formatted heads and inline body bytes not yet written.
    OutBuffer out_;
    std::size_t outPos_ = 0;
    Writer writer_;

    // The request being answered.
    bool reqIsHead_ = false;
    bool reqAtLeast11_ = true;
    bool closeAfter_ = false;

    // The response head as the handler set it.
    int status_ = 200;
    bool hasLength_ = false;
    std::uint64_t declaredLength_ = 0;
    bool hasDate_ = false;
    bool handlerClose_ = false;
    bool handlerKeepAlive_ = false;

    // The body being streamed.
    bool streaming_ = false;
    std::uint64_t bodyLeft_ = 0; // bytes still allowed; kUnknownLength when close-delimited
    std::size_t partIdx_ = 0;
    std::uint64_t partOff_ = 0;
    std::unique_ptr<std::byte[]> chunk_;
    std::size_t chunkPos_ = 0;
    std::size_t chunkLen_ = 0;
};

void Writer::writeHeader(int status) {
    if (!headStarted_) {
        headStarted_ = true;
        conn_.beginHead(status);
    }
}

void Http1Connection::pump() {
    for (int ops = 0; phase_ != Phase::Closed; ++ops) {
        if (ops == kOpsPerTurn) {
            yield();
            return;
        }
        switch (phase_) {
        case Phase::Sending: {
            Step s = sendPending();
            if (s == Step::Wait) {
                return;
            }
            if (s == Step::Fail) {
                abandon();
                return;
            }
            if (closeAfter_) {
                startLinger();
            } else {
                phase_ = Phase::Reading;
            }
            break;
        }
        case Phase::Reading:
            if (processInput()) {
                break; // an answer waits to be sent
            }
            if (!out_.empty()) {
                // Answers go out before we wait for more requests.
                phase_ = Phase::Sending;
                break;
            }
            if (!fillBuffer()) {
                return;
            }
            break;
        case Phase::Lingering:
            if (!lingerRead()) {
                return;
            }
            break;
        case Phase::Closed:
            return;
        }
    }
}

// Answers every complete request in the buffer. True when an answer must be
// sent before reading on; false when more input is needed.
bool Http1Connection::processInput() {
    for (;;) {
        if (drain_ != Drain::None) {
            DrainResult d = drainBody();
            if (d == DrainResult::NeedMore) {
                return false;
            }
            if (d == DrainResult::Bad) {
                // The framing can no longer be trusted; nothing more is read.
                closeAfter_ = true;
                phase_ = Phase::Sending;
                return true;
            }
        }
        ParseResult r = parser_.parse(buffered(), head_);
        if (r.status == ParseStatus::Incomplete) {
            inBegin_ += r.consumed;
            return false;
        }
        if (r.status == ParseStatus::Invalid) {
            stageError(r.errorStatus, r.reason);
            phase_ = Phase::Sending;
            return true;
        }
        inBegin_ += r.consumed; // the head's bytes stay in place until the next read
        serveRequest();
        if (streaming_ || closeAfter_ || out_.size() >= kFlushThreshold) {
            phase_ = Phase::Sending;
            return true;
        }
    }
}

bool Http1Connection::fillBuffer() {
    if (!t_->mayHaveInput() && !yieldedForInput_) {
        // The last read emptied the socket. Let the worker's other
        // connections run first: on a busy worker the client's next request
        // is in by the time we come back, and reading it then saves arming
        // the socket and a round through the reactor. Otherwise the read
        // below finds nothing and we wait as usual.
        yieldedForInput_ = true;
        yield();
        return false;
    }
    yieldedForInput_ = false;
    if (in_.empty()) {
        takeInput(in_);
    }
    if (inBegin_ == inEnd_) {
        inBegin_ = inEnd_ = 0;
        if (in_.size() > kIdleReadBuffer) {
            // A large head grew the buffer; do not keep that memory while idle.
            in_.resize(kInitialReadBuffer);
            in_.shrink_to_fit();
        }
    }
    if (inEnd_ == in_.size()) {
        if (inBegin_ > 0) {
            std::memmove(in_.data(), in_.data() + inBegin_, inEnd_ - inBegin_);
            inEnd_ -= inBegin_;
            inBegin_ = 0;
        } else {
            // The parser refuses a head before the buffer reaches its limit.
            if (in_.size() >= kMaxReadBuffer) {
                closeNow();
                return false;
            }
            in_.resize(std::min(in_.size() * 2, kMaxReadBuffer));
        }
    }
    auto* p = reinterpret_cast<std::byte*>(in_.data() + inEnd_);
    IoResult r = t_->read(std::span<std::byte>(p, in_.size() - inEnd_));
    switch (r.status) {
    case IoStatus::Ok:
        inEnd_ += r.bytes;
        return true;
    case IoStatus::WantRead:
    case IoStatus::WantWrite:
        if (inBegin_ == inEnd_) {
            goIdle();
        }
        wait(r.status);
        return false;
    case IoStatus::Eof:
    case IoStatus::Error:
        closeNow();
        return false;
    }
    return false;
}

// Nothing is buffered in either direction: the buffers go back to the
// thread's spares until the next request arrives.
void Http1Connection::goIdle() noexcept {
    giveInput(in_);
    inBegin_ = inEnd_ = 0;
    if (out_.empty() && outPos_ == 0) {
        giveOutput(out_);
    }
    chunk_.reset();
}

void Http1Connection::startLinger() {
    phase_ = Phase::Lingering;
    lingerLeft_ = kMaxLingerBytes;
    inBegin_ = inEnd_ = 0;
    t_->shutdownWrite();
}

// Reads and drops whatever the client still sends until it closes, so that
// the reply is not destroyed by a reset.
bool Http1Connection::lingerRead() {
    if (in_.empty()) {
        takeInput(in_);
    }
    auto* p = reinterpret_cast<std::byte*>(in_.data());
    IoResult r = t_->read(std::span<std::byte>(p, in_.size()));
    switch (r.status) {
    case IoStatus::Ok:
        if (r.bytes >= lingerLeft_) {
            closeNow();
            return false;
        }
        lingerLeft_ -= r.bytes;
        return true;
    case IoStatus::WantRead:
    case IoStatus::WantWrite:
        wait(r.status);
        return false;
    case IoStatus::Eof:
    case IoStatus::Error:
        closeNow();
        return false;
    }
    return false;
}

void Http1Connection::wait(IoStatus s) {
    auto what = s == IoStatus::WantWrite ? boost::asio::ip::tcp::socket::wait_write
                                         : boost::asio::ip::tcp::socket::wait_read;
    t_->socket().async_wait(what, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec) {
            self->abandon();
            return;
        }
        self->pump();
    });
}

void Http1Connection::yield() {
    boost::asio::post(t_->socket().get_executor(), [self = shared_from_this()] { self->pump(); });
}

void Http1Connection::closeNow() noexcept {
    phase_ = Phase::Closed;
    t_->close();
}

// The connection is unusable: the body is released and its log line written.
void Http1Connection::abandon() noexcept {
    if (streaming_) {
        finishBody(false);
    }
    closeNow();
}

void Http1Connection::serveRequest() {
    writer_.reset();
    reqIsHead_ = head_.method == "HEAD";
    reqAtLeast11_ = head_.protoMinor >= 1;
    closeAfter_ = head_.connectionClose || (!reqAtLeast11_ && !head_.connectionKeepAlive);

    // The body is never read; decide now whether it can be skipped afterwards.
    const std::uint64_t inBuffer = inEnd_ - inBegin_;
    drain_ = Drain::None;
    if (head_.bodyKind == RequestBodyKind::Length) {
        if (head_.contentLength > kMaxDrainedBody ||
            (head_.expectContinue && head_.contentLength > inBuffer)) {
            closeAfter_ = true;
        } else {
            drain_ = Drain::Length;
            drainLeft_ = head_.contentLength;
        }
    } else if (head_.bodyKind == RequestBodyKind::Chunked) {
        if (head_.expectContinue) {
            closeAfter_ = true;
        } else {
            drain_ = Drain::ChunkSize;
            drainBudget_ = kMaxDrainedBody;
        }
    }
    if (closeAfter_) {
        drain_ = Drain::None;
    }

    if (head_.form == url::TargetForm::Asterisk) {
        if (head_.method != "OPTIONS") {
            stageError(400, "invalid request target", head_.method == "HEAD");
            return;
        }
        writer_.fields_.set("Content-Length", "0");
        writer_.writeHeader(200);
    } else {
        Request r;
        r.method = head_.method;
        r.target = head_.target;
        r.path = head_.path;
        r.rawQuery = head_.rawQuery;
        r.proto = head_.proto;
        r.protoMajor = head_.protoMajor;
        r.protoMinor = head_.protoMinor;
        r.host = head_.host;
        r.peer = peer_;
        r.fields = head_.fields;
        router_.serve(writer_, r);
    }
    completeHead();
}

// A reply the server makes itself; the connection closes after it.
void Http1Connection::stageError(int status, std::string_view reason, bool isHead) {
    writer_.reset();
    drain_ = Drain::None;
    reqIsHead_ = isHead;
    reqAtLeast11_ = true;
    closeAfter_ = true;
    writer_.fields_.set("Content-Type", "text/plain; charset=utf-8");
    writer_.writeHeader(status);
    std::string text;
    appendNumber(text, static_cast<std::uint64_t>(status));
    text.push_back(' ');
    text.append(statusText(status));
    text.append(": ");
    text.append(reason);
    writer_.body_.appendBytes(text);
    completeHead();
}

void Http1Connection::beginHead(int status) {
    if (status < 100 || status > 999) {
        status = 500;
    }
    status_ = status;
    hasLength_ = false;
    declaredLength_ = 0;
    hasDate_ = false;
    handlerClose_ = false;
    handlerKeepAlive_ = false;

    if (out_.capacity() == 0) {
        takeOutput(out_);
    }
    out_.append("HTTP/1.1 ");
    appendNumber(out_, static_cast<std::uint64_t>(status));
    out_.push_back(' ');
    out_.append(statusText(status));
    out_.append("\r\n");
    writer_.fields_.forEach([&](std::string_view name, std::string_view value) {
        if (!isToken(name)) {
            return;
        }
        if (text::equalsIgnoreCase(name, "Content-Length")) {
            std::uint64_t n = 0;
            if (!parseLength(value, n)) {
                std::string msg = "invalid Content-Length \"";
                msg.append(value).append("\" set by the handler; dropped");
                log::line(msg);
                return;
            }
            if (hasLength_) {
                return; // one framing header only
            }
            hasLength_ = true;
            declaredLength_ = n;
        } else if (text::equalsIgnoreCase(name, "Transfer-Encoding")) {
            return; // responses are framed by length or by closing
        } else if (text::equalsIgnoreCase(name, "Date")) {
            hasDate_ = true;
        } else if (text::equalsIgnoreCase(name, "Connection")) {
            forEachToken(value, [&](std::string_view tok) {
                if (text::equalsIgnoreCase(tok, "close")) {
                    handlerClose_ = true;
                } else if (text::equalsIgnoreCase(tok, "keep-alive")) {
                    handlerKeepAlive_ = true;
                }
            });
        }
        out_.append(name);
        out_.append(": ");
        // Line breaks and NULs in a value would split or end the head.
        for (char c : value) {
            out_.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
        }
        out_.append("\r\n");
    });
}

void Http1Connection::completeHead() {
    if (!writer_.headStarted_) {
        writer_.writeHeader(200);
    }
    Body& b = writer_.body_;
    const bool bodyAllowed = status_ >= 200 && status_ != 204 && status_ != 304;
    const bool sendBody = bodyAllowed && !reqIsHead_;

    bodyLeft_ = 0;
    if (hasLength_) {
        bodyLeft_ = declaredLength_;
    } else if (bodyAllowed) {
        if (b.source() != nullptr) {
            // Generated data of unknown length: the close marks its end.
            if (sendBody) {
                bodyLeft_ = kUnknownLength;
                closeAfter_ = true;
            }
        } else {
            std::uint64_t n = b.knownLength();
            if (!reqIsHead_ || n > 0) {
                out_.append("Content-Length: ");
                appendNumber(out_, n);
                out_.append("\r\n");
            }
            bodyLeft_ = n;
        }
    }
    if (!sendBody) {
        bodyLeft_ = 0;
    }
    closeAfter_ = closeAfter_ || handlerClose_;
    if (closeAfter_) {
        if (reqAtLeast11_ && !handlerClose_) {
            out_.append("Connection: close\r\n");
        }
    } else if (!reqAtLeast11_ && !handlerKeepAlive_) {
        out_.append("Connection: keep-alive\r\n");
    }
    if (!hasDate_) {
        out_.append("Date: ");
        out_.append(httpDateNow());
        out_.append("\r\n");
    }
    out_.append("\r\n");

    partIdx_ = 0;
    partOff_ = 0;
    chunkPos_ = chunkLen_ = 0;
    if (bodyLeft_ == 0) {
        finishBody(true);
        return;
    }
    // Leading inline bytes, and small file ranges read right here, travel
    // with the head, so that short answers to pipelined requests share a
    // write; the rest is streamed.
    auto parts = b.parts();
    std::size_t fileBudget = kInlineFileBytes;
    while (partIdx_ < parts.size() && bodyLeft_ > 0) {
        const Body::Part& p = parts[partIdx_];
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(p.length, bodyLeft_));
        if (p.kind == Body::Part::Kind::Bytes) {
            out_.append(b.bytes(p).substr(0, n));
            bodyLeft_ -= n;
        } else if (p.kind == Body::Part::Kind::FileRange && n <= fileBudget) {
            const std::size_t at = out_.size();
            char* room = out_.extend(n);
            auto got = b.file().pread(std::span<std::byte>(reinterpret_cast<std::byte*>(room), n),
                                      p.offset);
            const std::size_t read = got ? *got : 0;
            out_.truncate(at + read);
            bodyLeft_ -= read;
            if (read < n) {
                finishBody(false); // the file is shorter than it was
                return;
            }
            fileBudget -= n;
        } else {
            break;
        }
        ++partIdx_;
    }
    if (partIdx_ == parts.size() || bodyLeft_ == 0) {
        finishBody(true);
        return;
    }
    streaming_ = true;
}

// The body is done (or given up): a short body ends the connection, the log
// line is written and the file released.
void Http1Connection::finishBody(bool complete) {
    // Fewer bytes than announced, or a body delimited by the close itself.
    if (!complete || bodyLeft_ != 0) {
        closeAfter_ = true;
    }
    streaming_ = false;
    chunkPos_ = chunkLen_ = 0;
    if (!writer_.finishLine_.empty()) {
        log::line(writer_.finishLine_);
        writer_.finishLine_.clear();
    }
    writer_.body_.clear();
}

bool Http1Connection::fileDataFollows() const noexcept {
    return streaming_ && bodyLeft_ > 0 && partIdx_ < writer_.body_.parts().size();
}

void Http1Connection::ensureChunkBuffer() {
    if (!chunk_) {
        chunk_ = std::make_unique<std::byte[]>(kBodyChunk);
    }
}

Http1Connection::Step Http1Connection::sendPending() {
    for (int ops = 0; ops < kOpsPerTurn; ++ops) {
        if (outPos_ < out_.size()) {
            iovec iov{out_.data() + outPos_, out_.size() - outPos_};
            IoResult r = t_->writev(std::span<const iovec>(&iov, 1), fileDataFollows());
            if (r.status != IoStatus::Ok) {
                if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) {
                    wait(r.status);
                    return Step::Wait;
                }
                return Step::Fail;
            }
            outPos_ += r.bytes;
            if (outPos_ == out_.size()) {
                out_.clear();
                outPos_ = 0;
            }
            continue;
        }
        if (chunkPos_ < chunkLen_) {
            iovec iov{chunk_.get() + chunkPos_, chunkLen_ - chunkPos_};
            IoResult r = t_->writev(std::span<const iovec>(&iov, 1), false);
            if (r.status != IoStatus::Ok) {
                if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) {
                    wait(r.status);
                    return Step::Wait;
                }
                return Step::Fail;
            }
            chunkPos_ += r.bytes;
            continue;
        }
        if (!streaming_) {
            return Step::Done;
        }
        Step s = streamNext();
        if (s != Step::Done) {
            return s;
        }
    }
    yield();
    return Step::Wait;
}

// Produces the next piece of the body: inline bytes into the output buffer,
// a chunk of file or generated data, or file data sent straight to the
// socket. Ends the body when the parts or the allowed length run out.
Http1Connection::Step Http1Connection::streamNext() {
    Body& b = writer_.body_;
    auto parts = b.parts();
    if (bodyLeft_ == 0 || partIdx_ >= parts.size()) {
        finishBody(true);
        return Step::Done;
    }
    const Body::Part& p = parts[partIdx_];
    switch (p.kind) {
    case Body::Part::Kind::Bytes: {
        while (partIdx_ < parts.size() && parts[partIdx_].kind == Body::Part::Kind::Bytes &&
               bodyLeft_ > 0) {
            std::string_view bytes = b.bytes(parts[partIdx_]);
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), bodyLeft_));
            out_.append(bytes.substr(0, n));
            bodyLeft_ -= n;
            ++partIdx_;
        }
        return Step::Done;
    }
    case Body::Part::Kind::FileRange: {
        const std::uint64_t left = std::min(p.length - partOff_, bodyLeft_);
        if (t_->canSendFile()) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendFileChunk));
            IoResult r = t_->sendFile(b.file().fd(), p.offset + partOff_, n);
            if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) {
                wait(r.status);
                return Step::Wait;
            }
            if (r.status != IoStatus::Ok) {
                return Step::Fail;
            }
            if (r.bytes == 0) {
                finishBody(false); // the file is shorter than it was
                return Step::Done;
            }
            partOff_ += r.bytes;
            bodyLeft_ -= r.bytes;
        } else {
            ensureChunkBuffer();
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBodyChunk));
            auto got = b.file().pread(std::span<std::byte>(chunk_.get(), n), p.offset + partOff_);
            if (!got || *got == 0) {
                finishBody(false);
                return Step::Done;
            }
            chunkPos_ = 0;
            chunkLen_ = *got;
            partOff_ += *got;
            bodyLeft_ -= *got;
        }
        if (partOff_ == p.length) {
            ++partIdx_;
            partOff_ = 0;
        }
        return Step::Done;
    }
    case Body::Part::Kind::Source: {
        ensureChunkBuffer();
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft_, kBodyChunk));
        BodySource* src = b.source();
        if (src == nullptr) {
            finishBody(false);
            return Step::Done;
        }
        auto got = src->read(b.file(), std::span<std::byte>(chunk_.get(), n));
        if (!got) {
            finishBody(false);
            return Step::Done;
        }
        if (*got == 0) {
            ++partIdx_;
            return Step::Done;
        }
        chunkPos_ = 0;
        chunkLen_ = std::min(*got, n);
        if (bodyLeft_ != kUnknownLength) {
            bodyLeft_ -= chunkLen_;
        }
        return Step::Done;
    }
    }
    return Step::Fail;
}

// Skips the request body that follows the head just answered.
Http1Connection::DrainResult Http1Connection::drainBody() {
    for (;;) {
        std::string_view buf = buffered();
        switch (drain_) {
        case Drain::None:
            return DrainResult::Done;
        case Drain::Length:
        case Drain::ChunkData: {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), drainLeft_));
            inBegin_ += n;
            drainLeft_ -= n;
            if (drainLeft_ > 0) {
                return DrainResult::NeedMore;
            }
            drain_ = drain_ == Drain::Length ? Drain::None : Drain::ChunkDataEnd;
            break;
        }
        case Drain::ChunkDataEnd:
            if (buf.size() < 2) {
                return buf.empty() || buf[0] == '\r' ? DrainResult::NeedMore : DrainResult::Bad;
            }
            if (buf[0] != '\r' || buf[1] != '\n') {
                return DrainResult::Bad;
            }
            inBegin_ += 2;
            drain_ = Drain::ChunkSize;
            break;
        case Drain::ChunkSize:
        case Drain::Trailer: {
            std::size_t lf = buf.substr(0, kMaxChunkLine).find('\n');
            if (lf == std::string_view::npos) {
                return buf.size() >= kMaxChunkLine ? DrainResult::Bad : DrainResult::NeedMore;
            }
            // Chunked framing lines end in CRLF, nothing else.
            if (lf == 0 || buf[lf - 1] != '\r') {
                return DrainResult::Bad;
            }
            std::string_view line = buf.substr(0, lf - 1);
            if (line.find('\r') != std::string_view::npos || lf + 1 > drainBudget_) {
                return DrainResult::Bad;
            }
            drainBudget_ -= lf + 1;
            inBegin_ += lf + 1;
            if (drain_ == Drain::Trailer) {
                if (line.empty()) {
                    drain_ = Drain::None;
                    return DrainResult::Done;
                }
                for (char ch : line) {
                    auto c = static_cast<unsigned char>(ch);
                    if ((c < 0x20 && c != '\t') || c == 0x7F) {
                        return DrainResult::Bad;
                    }
                }
                break;
            }
            std::uint64_t size = 0;
            if (!parseChunkSizeLine(line, size) || size > drainBudget_) {
                return DrainResult::Bad;
            }
            drainBudget_ -= size;
            if (size == 0) {
                drain_ = Drain::Trailer;
            } else {
                drain_ = Drain::ChunkData;
                drainLeft_ = size;
            }
            break;
        }
        }
    }
}

} // namespace

void startHttp1Connection(std::unique_ptr<Transport> t, const Router& router, std::string peer) {
    auto conn = std::make_shared<Http1Connection>(std::move(t), router, std::move(peer));
    conn->start();
}

} // namespace lumbra::http
