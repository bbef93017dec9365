// Bytes after the client preface into a server-side HTTP/2 session, driven
// in memory as the TLS connection would drive it. Whatever arrives, the
// server's output is a sequence of whole, well-formed frames that begins
// with its SETTINGS, carries no frame type a server never sends, and every
// response body it completes is exactly what the handler produced.
//
// Input: a seed byte for the piece sizes, then the frames the client sends.

#include "fuzz_support.hpp"
#include "http/http2_session.hpp"
#include "http/router.hpp"

#include <map>
#include <string>

using namespace lumbra;
using namespace lumbra::http;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Service {
    fuzz::PredictableService service;
    Router router;
    Service() {
        fuzz::silenceLog();
        router.handle([this](ResponseWriter& w, const Request& r) { service.serve(w, r); });
    }
};

std::uint32_t be(std::string_view s, std::size_t at, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    }
    return v;
}

// Reads the server's frames and checks what a client could rely on.
void checkFrames(std::string_view wire, const std::vector<fuzz::PredictableService::Call>& calls) {
    std::map<std::uint32_t, std::string> data;
    std::size_t pos = 0;
    bool first = true;
    bool inHeaderBlock = false;
    std::uint32_t blockStream = 0;
    while (pos < wire.size()) {
        fuzz::check(wire.size() - pos >= 9, "a frame header cut short");
        const std::uint32_t length = be(wire, pos, 3);
        const auto type = static_cast<std::uint8_t>(wire[pos + 3]);
        const auto flags = static_cast<std::uint8_t>(wire[pos + 4]);
        const std::uint32_t stream = be(wire, pos + 5, 4) & 0x7fffffffu;
        fuzz::check(wire.size() - pos - 9 >= length, "a frame payload cut short");
        const std::string_view payload = wire.substr(pos + 9, length);
        pos += 9 + length;
        if (first) {
            fuzz::check(type == 4 && stream == 0 && (flags & 1) == 0,
                        "the server does not begin with its SETTINGS");
            first = false;
        }
        if (inHeaderBlock) {
            fuzz::check(type == 9 && stream == blockStream,
                        "a frame inside another stream's header block");
        }
        switch (type) {
        case 0: // DATA
            fuzz::check(stream != 0 && stream % 2 == 1, "DATA on a stream the client did not open");
            fuzz::check(length <= kHttp2MaxDataPayload, "DATA larger than the server's bound");
            fuzz::check((flags & 0x8) == 0, "padded DATA");
            data[stream].append(payload);
            if ((flags & 1) != 0) {
                const std::string& body = data[stream];
                if (!body.empty() && body.front() == '\x02') {
                    const std::size_t end = body.find('\x03');
                    fuzz::check(end != std::string::npos, "a body marker without its end");
                    const std::size_t seq = std::stoul(body.substr(1, end - 1));
                    fuzz::check(seq < calls.size(), "a body for a call that never happened");
                    fuzz::check(body == calls[seq].body, "a body differs from the handler's");
                }
            }
            break;
        case 1: // HEADERS
        case 9: // CONTINUATION
            fuzz::check(stream != 0 && stream % 2 == 1,
                        "HEADERS on a stream the client did not open");
            fuzz::check(type == 1 || inHeaderBlock, "CONTINUATION outside a header block");
            inHeaderBlock = (flags & 0x4) == 0;
            blockStream = stream;
            break;
        case 3: // RST_STREAM
            fuzz::check(stream != 0 && length == 4, "a malformed RST_STREAM");
            break;
        case 4: // SETTINGS
            fuzz::check(stream == 0 && length % 6 == 0, "a malformed SETTINGS");
            fuzz::check((flags & 1) == 0 || length == 0, "a SETTINGS ACK with a payload");
            break;
        case 6: // PING
            fuzz::check(stream == 0 && length == 8, "a malformed PING");
            break;
        case 7: // GOAWAY
            fuzz::check(stream == 0 && length >= 8, "a malformed GOAWAY");
            break;
        case 8: // WINDOW_UPDATE
            fuzz::check(length == 4 && (be(payload, 0, 4) & 0x7fffffffu) != 0,
                        "a malformed WINDOW_UPDATE");
            break;
        default:
            fuzz::fail("a frame type the server never sends", std::to_string(type));
        }
    }
    fuzz::check(!inHeaderBlock, "a header block left open");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Service* s = new Service();
    fuzz::Input in(fuzz::asText(data, size));
    fuzz::ChunkPlan plan(in.byte());
    const std::string_view input = in.rest();
    s->service.reset();

    auto created = Http2ServerSession::create(s->router, "127.0.0.1:1");
    fuzz::check(created.has_value(), "creating a session failed");
    auto& session = **created;

    std::string wire;
    bool failed = false;
    auto drain = [&] {
        // Bounded: each round writes up to the output threshold, and the
        // bodies are finite; a session that keeps producing is a fault.
        for (int round = 0; round < 10000; ++round) {
            if (!session.produce()) {
                failed = true;
                return;
            }
            auto out = session.output();
            if (out.empty()) {
                return;
            }
            wire.append(reinterpret_cast<const char*>(out.data()), out.size());
            session.consume(out.size());
        }
        fuzz::fail("the session never stops producing output");
    };
    auto feed = [&](std::string_view bytes) {
        if (!failed && !session.receive({reinterpret_cast<const std::byte*>(bytes.data()),
                                         bytes.size()})) {
            failed = true;
        }
    };

    feed(kPreface);
    std::size_t fed = 0;
    while (!failed && fed < input.size()) {
        const std::size_t n = std::min(plan.next(), input.size() - fed);
        feed(input.substr(fed, n));
        fed += n;
        if (!failed) {
            drain();
        }
    }
    if (!failed) {
        drain();
    }
    checkFrames(wire, s->service.calls());
    return 0;
}
