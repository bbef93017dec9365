#include "http1/http1_connection.hpp"

#include "common/event_turn.hpp"
#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/text.hpp"
#include "http/body_cursor.hpp"
#include "http/exchange.hpp"
#include "http/header_tokens.hpp"
#include "http/request_target.hpp"
#include "http/response_head.hpp"
#include "http1/head_budget.hpp"
#include "http1/http1_head.hpp"
#include "http1/http1_parser.hpp"
#include "http1/request_body.hpp"
#include "http1/status_text.hpp"
#include "net/out_buffer.hpp"
#include "net/pacing.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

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

// An empty buffer larger than this is given back.
constexpr std::size_t kIdleReadBuffer = std::size_t{64} * 1024;
// Room for a head at the limit plus one byte, so an oversized head shows.
constexpr std::size_t kMaxReadBuffer = kMaxRequestHead + 4096;
// Pipelined answers collect in the output buffer up to this size.
constexpr std::size_t kFlushThreshold = std::size_t{64} * 1024;
// File ranges up to this size in total are read into the output buffer
// together with the head instead of being sent on their own.
constexpr std::size_t kInlineFileBytes = std::size_t{16} * 1024;
// sendfile is asked for at most this much per call.
constexpr std::size_t kSendFileChunk = std::size_t{1024} * 1024;
// Socket operations per turn before the connection lets others run.
constexpr int kOpsPerTurn = 64;

// Connections of this thread that gave way and wait for their turn.
thread_local std::size_t connectionsYielded = 0;

template <typename Out> void appendNumber(Out& out, std::uint64_t n) {
    out.append(DecimalText(n).view());
}

class Http1Connection final : public std::enable_shared_from_this<Http1Connection>,
                              public DeadlineOwner {
public:
    Http1Connection(std::unique_ptr<Transport> t, const Router& router, std::string peer,
                    Timeouts limits)
        : t_(std::move(t)), router_(router), peer_(std::move(peer)), limits_(limits),
          deadline_(*t_, *this) {
        deadline_.set(limits_.header, kHeaderLimit);
    }

    // Runs on every wake-up. Nothing may escape into the worker's event
    // loop: a failure here (out of memory, say) ends this connection only.
    void run() noexcept {
        try {
            pump();
        } catch (...) {
            abandon();
        }
    }

    void deadlinePassed() noexcept override;

private:
    enum class Phase : std::uint8_t { Reading, Sending, Lingering, Closed };
    enum class Step : std::uint8_t { Done, Wait, Fail };

    void pump();
    void timePhase() noexcept;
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
    void finishBody(bool complete) noexcept;
    Step sendPending();
    Step streamNext();
    Step writeOut(const char* data, std::size_t size, bool more, std::size_t& pos);
    bool fileDataFollows() const noexcept;
    void ensureChunkBuffer();
    void paceWait(std::int64_t ns);

    std::string_view buffered() const noexcept {
        return {in_.data() + inBegin_, inEnd_ - inBegin_};
    }

    std::unique_ptr<Transport> t_;
    const Router& router_;
    std::string peer_;
    Phase phase_ = Phase::Reading;

    // Input: bytes [inBegin_, inEnd_) of in_ are received and not yet used.
    std::vector<char> in_;
    HeadReservation headRoom_; // in_ beyond its first size, from the server-wide budget
    std::size_t inBegin_ = 0;
    std::size_t inEnd_ = 0;
    bool yieldedForInput_ = false; // gave way once before the next read
    // A read just brought bytes: when other connections wait for their
    // turn, they read theirs before this one answers, so that the requests
    // of the turn may share work done after all of them arrived.
    bool justRead_ = false;
    bool othersRead_ = false;    // other connections read before this one answered
    std::uint64_t lastRead_ = 0; // the number of the latest read (event_turn)
    RequestParser parser_;
    RequestHead head_;
    RequestBodySkipper skipper_; // the body of the request just answered
    std::uint64_t lingerLeft_ = 0;

    // Output: formatted heads and inline body bytes not yet written.
    OutBuffer out_;
    std::size_t outPos_ = 0;
    Exchange exchange_; // the request being answered, as the handler built it

    // The request being answered.
    bool reqIsHead_ = false;
    bool reqAtLeast11_ = true;
    bool closeAfter_ = false;

    // The response: its head as decided, and the body being streamed.
    ResponseHead response_;
    bool streaming_ = false;
    BodyCursor cursor_;
    std::unique_ptr<std::byte[]> chunk_;
    std::size_t chunkPos_ = 0;
    std::size_t chunkLen_ = 0;
    // DownloadRate / TotalDownloadRate; the timer exists once a body waited.
    Pacer pacer_;
    std::unique_ptr<boost::asio::steady_timer> paceTimer_;

    // The limit of the phase the connection is in.
    Timeouts limits_;
    Deadline deadline_;
    Phase timedPhase_ = Phase::Reading;
};

void Http1Connection::pump() {
    for (int ops = 0; phase_ != Phase::Closed; ++ops) {
        if (ops == kOpsPerTurn) {
            yield();
            return;
        }
        if (phase_ != timedPhase_) {
            timedPhase_ = phase_;
            timePhase();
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
            if (justRead_) {
                justRead_ = false;
                othersRead_ = connectionsYielded > 0;
                if (othersRead_) {
                    yield();
                    return;
                }
            }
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

// A new phase, a new limit: an answer must start moving within the send
// limit; then the next request is awaited (idle), or its head is already
// arriving (header); a closing connection waits for the client's end no
// longer than it would wait idle.
void Http1Connection::timePhase() noexcept {
    if (phase_ == Phase::Sending) {
        deadline_.set(limits_.send, kSendLimit);
    } else if (phase_ == Phase::Reading && inBegin_ != inEnd_) {
        deadline_.set(limits_.header, kHeaderLimit);
    } else {
        deadline_.set(limits_.idle, kIdleLimit);
    }
}

void Http1Connection::deadlinePassed() noexcept {
    logExpiry(limits_, peer_, deadline_.tag());
    abandon();
}

// Answers every complete request in the buffer. True when an answer must be
// sent before reading on; false when more input is needed.
bool Http1Connection::processInput() {
    for (;;) {
        if (skipper_.active()) {
            std::size_t used = 0;
            const RequestBodySkipper::Status d = skipper_.skip(buffered(), used);
            inBegin_ += used;
            if (d == RequestBodySkipper::Status::NeedMore) {
                return false;
            }
            if (d == RequestBodySkipper::Status::Bad) {
                // The framing can no longer be trusted; nothing more is read.
                skipper_.stop();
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
            headRoom_.release();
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
            const std::size_t grown = std::min(in_.size() * 2, kMaxReadBuffer);
            if (!headRoom_.resize(grown - kInitialReadBuffer)) {
                // Too many large heads are arriving at once, server-wide.
                stageError(431, "request header too large for the server's load");
                phase_ = Phase::Sending;
                return true;
            }
            in_.resize(grown);
        }
    }
    auto* p = reinterpret_cast<std::byte*>(in_.data() + inEnd_);
    IoResult r = t_->read(std::span<std::byte>(p, in_.size() - inEnd_));
    switch (r.status) {
    case IoStatus::Ok:
        if (deadline_.tag() == kIdleLimit && phase_ == Phase::Reading) {
            deadline_.set(limits_.header, kHeaderLimit); // the next head begins
        }
        inEnd_ += r.bytes;
        lastRead_ = event_turn::noteRead();
        justRead_ = true;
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
    headRoom_.release();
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
        self->run();
    });
}

void Http1Connection::yield() {
    boost::asio::post(t_->socket().get_executor(), [self = shared_from_this()] {
        --connectionsYielded;
        self->run();
    });
    ++connectionsYielded;
}

void Http1Connection::closeNow() noexcept {
    phase_ = Phase::Closed;
    if (paceTimer_) {
        try {
            paceTimer_->cancel();
        } catch (...) {
            // Its handler finds the connection closed.
        }
    }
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
    exchange_.reset();
    reqIsHead_ = head_.method == "HEAD";
    reqAtLeast11_ = head_.protoMinor >= 1;
    closeAfter_ = head_.connectionClose || (!reqAtLeast11_ && !head_.connectionKeepAlive);

    // The body is never read; decide now whether it can be skipped afterwards.
    const std::uint64_t inBuffer = inEnd_ - inBegin_;
    skipper_.stop();
    if (head_.bodyKind == RequestBodyKind::Length) {
        if (head_.contentLength > kMaxDrainedBody ||
            (head_.expectContinue && head_.contentLength > inBuffer)) {
            closeAfter_ = true;
        } else {
            skipper_.startLength(head_.contentLength);
        }
    } else if (head_.bodyKind == RequestBodyKind::Chunked) {
        if (head_.expectContinue) {
            closeAfter_ = true;
        } else {
            skipper_.startChunked(kMaxDrainedBody);
        }
    }
    if (closeAfter_) {
        skipper_.stop();
    }

    if (head_.form == url::TargetForm::Asterisk) {
        if (!answerAsterisk(exchange_, head_.method)) {
            stageError(400, "invalid request target", head_.method == "HEAD");
            return;
        }
    } else {
        // Shared work pays only when another request may use it: one that
        // other connections read meanwhile, or the next one pipelined here.
        const bool mayShare = othersRead_ || inBegin_ != inEnd_;
        const event_turn::Arrived arrived(mayShare ? lastRead_ : 0);
        router_.serve(exchange_, requestOf(head_, peer_));
    }
    completeHead();
}

// A reply the server makes itself; the connection closes after it.
void Http1Connection::stageError(int status, std::string_view reason, bool isHead) {
    exchange_.reset();
    skipper_.stop();
    reqIsHead_ = isHead;
    reqAtLeast11_ = true;
    closeAfter_ = true;
    exchange_.header().set("Content-Type", "text/plain; charset=utf-8");
    exchange_.writeHeader(status);
    std::string text;
    appendNumber(text, static_cast<std::uint64_t>(status));
    text.push_back(' ');
    text.append(statusText(status));
    text.append(": ");
    text.append(reason);
    exchange_.body().appendBytes(text);
    completeHead();
}

// The head goes out as HTTP/1 says it: the status line and the fields the
// decision lets through, then the framing the decision calls for.
void Http1Connection::completeHead() {
    if (out_.capacity() == 0) {
        takeOutput(out_);
    }
    struct Visitor {
        OutBuffer& out;
        void status(const ResponseHead& head) { appendHttp1StatusLine(out, head.status); }
        void field(std::string_view name, std::string_view value, FieldUse /*use*/) {
            appendHttp1Field(out, name, value);
        }
    } visit{out_};
    Body& b = exchange_.body();
    response_ = exchange_.serialiseHead(reqIsHead_, visit);
    metrics::countResponse(reqAtLeast11_ ? metrics::Protocol::Http11 : metrics::Protocol::Http10,
                           response_.status);
    // A generated body of unknown length ends with the connection.
    closeAfter_ = closeAfter_ || !response_.bodyLimit || response_.connectionClose;
    appendHttp1Framing(out_, response_, closeAfter_, reqAtLeast11_);

    chunkPos_ = chunkLen_ = 0;
    cursor_.start(b, response_.bodyLimit);
    pacer_.start(limits_.downloadRate);
    // Leading inline bytes, and small file ranges read right here, travel
    // with the head, so that short answers to pipelined requests share a
    // write; the rest is streamed.
    appendLeadingBody(out_, cursor_, b, kInlineFileBytes);
    if (cursor_.finished()) {
        finishBody(!cursor_.isShort());
        return;
    }
    streaming_ = true;
}

// The body is done (or given up): a short body ends the connection, the log
// line is written and the file released.
void Http1Connection::finishBody(bool complete) noexcept {
    if (!complete) {
        closeAfter_ = true;
    }
    streaming_ = false;
    chunkPos_ = chunkLen_ = 0;
    pacer_.stop();
    cursor_.clear();
    exchange_.writeLogLine();
    exchange_.body().clear();
}

bool Http1Connection::fileDataFollows() const noexcept {
    return streaming_ && !cursor_.finished();
}

void Http1Connection::ensureChunkBuffer() {
    if (!chunk_) {
        chunk_ = std::make_unique<std::byte[]>(kBodyChunk);
    }
}

// Writes out[pos, size): Done when something was written (pos advanced),
// Wait when the socket is full, Fail when the connection is unusable.
Http1Connection::Step Http1Connection::writeOut(const char* data, std::size_t size, bool more,
                                                std::size_t& pos) {
    iovec iov{const_cast<char*>(data) + pos, size - pos};
    IoResult r = t_->writev(std::span<const iovec>(&iov, 1), more);
    if (r.status == IoStatus::Ok) {
        pos += r.bytes;
        metrics::countResponseBytes(r.bytes);
        deadline_.progress();
        return Step::Done;
    }
    if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) {
        wait(r.status);
        return Step::Wait;
    }
    return Step::Fail;
}

Http1Connection::Step Http1Connection::sendPending() {
    for (int ops = 0; ops < kOpsPerTurn; ++ops) {
        if (outPos_ < out_.size()) {
            const Step s = writeOut(out_.data(), out_.size(), fileDataFollows(), outPos_);
            if (s != Step::Done) {
                return s;
            }
            if (outPos_ == out_.size()) {
                out_.clear();
                outPos_ = 0;
            }
            continue;
        }
        if (chunkPos_ < chunkLen_) {
            const Step s =
                writeOut(reinterpret_cast<const char*>(chunk_.get()), chunkLen_, false, chunkPos_);
            if (s != Step::Done) {
                return s;
            }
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
// socket. Ends the body when the cursor says it is over.
void Http1Connection::paceWait(std::int64_t ns) {
    if (!paceTimer_) {
        paceTimer_ = std::make_unique<boost::asio::steady_timer>(t_->socket().get_executor());
    }
    paceTimer_->expires_after(std::chrono::nanoseconds(ns));
    paceTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) {
            self->run();
        }
    });
}

Http1Connection::Step Http1Connection::streamNext() {
    const Body& b = exchange_.body();
    std::size_t most = t_->canSendFile() ? kSendFileChunk : t_->copyChunk();
    const bool paced = pacer_.active();
    if (paced) {
        std::int64_t waitNs = 0;
        most = pacer_.allowance(most, waitNs);
        if (most == 0) {
            paceWait(waitNs);
            return Step::Wait;
        }
    }
    BodyCursor::Slice slice = cursor_.peek(most);
    switch (slice.state) {
    case BodyCursor::State::Done:
    case BodyCursor::State::Short:
        finishBody(slice.state == BodyCursor::State::Done);
        return Step::Done;
    case BodyCursor::State::Bytes:
        while (slice.state == BodyCursor::State::Bytes) {
            out_.append(slice.bytes);
            cursor_.consume(slice.length);
            if (paced) {
                pacer_.sent(slice.length);
            }
            slice = cursor_.peek(SIZE_MAX);
        }
        return Step::Done;
    case BodyCursor::State::File:
        if (t_->canSendFile()) {
            IoResult r = t_->sendFile(b.file().fd(), slice.offset, slice.length);
            if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) {
                wait(r.status);
                return Step::Wait;
            }
            if (r.status != IoStatus::Ok) {
                return Step::Fail;
            }
            if (r.bytes == 0) {
                cursor_.markShort(); // the file is shorter than it was
                return Step::Done;
            }
            deadline_.progress();
            cursor_.consume(r.bytes);
            metrics::countResponseBytes(r.bytes);
            if (paced) {
                pacer_.sent(r.bytes);
            }
        } else {
            ensureChunkBuffer();
            auto got =
                b.file().pread(std::span<std::byte>(chunk_.get(), slice.length), slice.offset);
            if (!got || *got == 0) {
                cursor_.markShort();
                return Step::Done;
            }
            chunkPos_ = 0;
            chunkLen_ = *got;
            cursor_.consume(*got);
            if (paced) {
                pacer_.sent(*got);
            }
        }
        return Step::Done;
    case BodyCursor::State::Source: {
        ensureChunkBuffer();
        chunkPos_ = chunkLen_ = 0;
        const std::size_t n =
            cursor_.readSource(std::span<std::byte>(chunk_.get(), std::min(most, kBodyChunk)));
        if (n == BodyCursor::kAgain) {
            yield(); // the source worked without output yet: others first
            return Step::Wait;
        }
        chunkLen_ = n;
        if (paced) {
            pacer_.sent(n);
        }
        return Step::Done;
    }
    }
    return Step::Fail;
}

} // namespace

void startHttp1Connection(std::unique_ptr<Transport> t, const Router& router, std::string peer,
                          Timeouts limits) {
    auto conn = std::make_shared<Http1Connection>(std::move(t), router, std::move(peer), limits);
    conn->run();
}

} // namespace lumbra::http
