// A whole HTTP/1 connection fed arbitrary bytes through an in-memory
// transport: requests, pipelining, request bodies, refusals. The bytes a
// client receives must parse as a sequence of responses, one per handler
// call and in order, each framed by its Content-Length; a response that
// says "Connection: close" (every refusal does) is the last; nothing is
// written after the sending side is shut; the connection closes at the end
// of the input. Feeding the same bytes in small pieces gives the same
// answers.
//
// Input: an options byte (bits 0-5: piece-size seed, bit 6: sendfile),
// then the bytes the client sends.

#include "http1/http1_connection.hpp"

#include "fuzz_support.hpp"
#include "http/router.hpp"

#include <boost/asio/io_context.hpp>

#include <cstring>
#include <string>
#include <unistd.h>

using namespace lumbra;
using namespace lumbra::http;
namespace asio = boost::asio;

namespace {

struct Wire {
    std::string out;
    bool shutdown = false;
    bool closed = false;
    bool wroteAfterShutdown = false;
};

class MemoryTransport final : public Transport {
public:
    MemoryTransport(asio::io_context& io, std::string_view input, std::uint8_t seed, bool sendFile,
                    Wire& wire)
        : socket_(io), input_(input), plan_(seed), sendFile_(sendFile), wire_(wire) {}

    IoResult read(std::span<std::byte> out) noexcept override {
        if (wire_.closed) {
            return {IoStatus::Error, 0};
        }
        if (out.empty()) {
            return {IoStatus::Ok, 0};
        }
        if (pos_ == input_.size()) {
            return {IoStatus::Eof, 0};
        }
        const std::size_t n = std::min({out.size(), input_.size() - pos_, plan_.next()});
        std::memcpy(out.data(), input_.data() + pos_, n);
        pos_ += n;
        return {IoStatus::Ok, n};
    }

    IoResult writev(std::span<const iovec> iov, bool) noexcept override {
        std::size_t total = 0;
        for (const auto& v : iov) {
            note();
            wire_.out.append(static_cast<const char*>(v.iov_base), v.iov_len);
            total += v.iov_len;
        }
        return {IoStatus::Ok, total};
    }

    bool canSendFile() const noexcept override { return sendFile_; }

    IoResult sendFile(int fd, std::uint64_t offset, std::size_t length) noexcept override {
        note();
        char buf[65536];
        const std::size_t n = std::min(length, sizeof buf);
        ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
        if (got < 0) {
            return {IoStatus::Error, 0};
        }
        wire_.out.append(buf, static_cast<std::size_t>(got));
        return {IoStatus::Ok, static_cast<std::size_t>(got)};
    }

    asio::ip::tcp::socket& socket() noexcept override { return socket_; }
    void shutdownWrite() noexcept override { wire_.shutdown = true; }
    void close() noexcept override { wire_.closed = true; }

private:
    void note() noexcept {
        if (wire_.shutdown || wire_.closed) {
            wire_.wroteAfterShutdown = true;
        }
    }

    asio::ip::tcp::socket socket_;
    std::string_view input_;
    std::size_t pos_ = 0;
    fuzz::ChunkPlan plan_;
    bool sendFile_;
    Wire& wire_;
};

struct Service {
    fuzz::PredictableService service;
    Router router;
    Service() {
        fuzz::silenceLog();
        router.handle([this](ResponseWriter& w, const Request& r) { service.serve(w, r); });
    }
};

Wire run(Service& s, std::string_view input, std::uint8_t seed, bool sendFile) {
    s.service.reset();
    Wire wire;
    asio::io_context io;
    startHttp1Connection(std::make_unique<MemoryTransport>(io, input, seed, sendFile, wire),
                         s.router, "127.0.0.1:1");
    // Nothing here ever waits for readiness, so the context runs dry once
    // the connection has closed.
    io.run();
    return wire;
}

std::string_view fieldValue(std::string_view head, std::string_view name) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        if (head.substr(at, name.size()) == name && head.substr(at + name.size(), 2) == ": ") {
            std::size_t start = at + name.size() + 2;
            return head.substr(start, head.find("\r\n", start) - start);
        }
    }
    return {};
}

bool hasField(std::string_view head, std::string_view name) {
    return head.find("\r\n" + std::string(name) + ": ") != std::string_view::npos;
}

// Walks the client's view of the connection.
void checkResponses(const Wire& wire, const std::vector<fuzz::PredictableService::Call>& calls) {
    const std::string_view out = wire.out;
    std::size_t pos = 0;
    std::size_t seq = 0;
    while (pos < out.size()) {
        const std::string_view rest = out.substr(pos);
        fuzz::check(rest.starts_with("HTTP/1.1 ") && rest.size() >= 13,
                    "a response does not start with a status line", rest);
        int status = 0;
        for (std::size_t i = 9; i < 12; ++i) {
            fuzz::check(rest[i] >= '0' && rest[i] <= '9', "a status that is not three digits",
                        rest);
            status = status * 10 + (rest[i] - '0');
        }
        const std::size_t headEnd = rest.find("\r\n\r\n");
        fuzz::check(headEnd != std::string_view::npos, "a response head that does not end", rest);
        const std::string_view head = rest.substr(0, headEnd + 2);
        fuzz::check(hasField(head, "Date"), "a response without Date", head);
        const bool close = fieldValue(head, "Connection") == "close";
        const bool hasLength = hasField(head, "Content-Length");
        std::uint64_t length = 0;
        if (hasLength) {
            for (char c : fieldValue(head, "Content-Length")) {
                fuzz::check(c >= '0' && c <= '9', "a malformed Content-Length", head);
                length = length * 10 + static_cast<std::uint64_t>(c - '0');
            }
        }
        std::size_t next = pos + headEnd + 4;
        const std::string_view seqText = fieldValue(head, "X-Seq");
        if (!seqText.empty()) {
            // A handler's answer, in call order, with the predicted body.
            fuzz::check(seqText == std::to_string(seq), "answers out of order or repeated", head);
            fuzz::check(seq < calls.size(), "an answer without a handler call", head);
            const auto& call = calls[seq++];
            fuzz::check(status == call.status, "status differs from the handler's", head);
            if (status == 204) {
                fuzz::check(!hasLength, "204 with Content-Length", head);
            } else {
                fuzz::check(hasLength, "a handler body without Content-Length", head);
                fuzz::check(length == call.length, "Content-Length differs from the body", head);
                if (!call.head) {
                    fuzz::check(out.substr(next, length) == call.body,
                                "body differs from the handler's", head);
                    next += length;
                }
            }
        } else {
            // The server's or the router's own answer.
            fuzz::check(status == 200 || status == 301 || status == 400 || status == 431 ||
                            status == 501 || status == 505,
                        "an unexpected status from the server", head);
            if (status >= 400) {
                fuzz::check(close, "a refusal that keeps the connection", head);
            }
            if (hasLength) {
                // A refused HEAD gets the length of a text it does not send;
                // it is always the last answer.
                const bool headOnly = close && next == out.size();
                if (!headOnly) {
                    fuzz::check(next + length <= out.size(), "a server body cut short", head);
                    next += length;
                }
            }
        }
        if (close) {
            fuzz::check(next == out.size(), "bytes after a response that closes", out.substr(next));
        }
        pos = next;
    }
    fuzz::check(seq == calls.size(), "a handler call without an answer");
}

bool mentions100Continue(std::string_view s) {
    static constexpr std::string_view kWord = "100-continue";
    if (s.size() < kWord.size()) {
        return false;
    }
    for (std::size_t i = 0; i + kWord.size() <= s.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; k < kWord.size() && match; ++k) {
            char c = s[i + k];
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            match = c == kWord[k];
        }
        if (match) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Service* s = new Service();
    fuzz::Input in(fuzz::asText(data, size));
    const std::uint8_t options = in.byte();
    const std::uint8_t seed = options & 0x3f;
    const bool sendFile = (options & 0x40) != 0;
    const std::string_view input = in.rest();

    Wire whole = run(*s, input, 0, sendFile);
    fuzz::check(whole.closed, "the connection did not close at the end of the input");
    fuzz::check(!whole.wroteAfterShutdown, "bytes written after the sending side was shut");
    checkResponses(whole, s->service.calls());

    if (seed == 0) {
        return 0;
    }
    Wire pieces = run(*s, input, seed, sendFile);
    fuzz::check(pieces.closed, "the connection did not close at the end of the input");
    fuzz::check(!pieces.wroteAfterShutdown, "bytes written after the sending side was shut");
    checkResponses(pieces, s->service.calls());
    // Whether a body announced with "Expect: 100-continue" is already
    // buffered decides whether the connection stays; otherwise the answers
    // do not depend on how the bytes arrive.
    if (!mentions100Continue(input)) {
        fuzz::check(fuzz::maskDates(whole.out) == fuzz::maskDates(pieces.out),
                    "answers depend on how the request bytes arrive", input);
    }
    return 0;
}
