// Bytes after the client preface into a server-side HTTP/2 session, driven
// in memory as the TLS connection would drive it. Whatever arrives, the
// server's output is a sequence of whole, well-formed frames that begins
// with its SETTINGS and carries no frame type a server never sends; each
// stream gets one response head (decoded with nghttp2's HPACK decoder)
// before any DATA and nothing after it ends; and every answer from the
// handler carries its status, its length and, once complete, its body.
//
// Input: a seed byte for the piece sizes, then the frames the client sends.

#include "fuzz_support.hpp"
#include "http/router.hpp"
#include "http2/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <map>
#include <string>
#include <vector>

using namespace lumbra;
using namespace lumbra::http;

namespace {

// The 24 bytes of the client connection preface. They go in ahead of the input, so the fuzzed
// bytes start at the first frame.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The handler captures this, so a Service has to stay at one address for as long as its router is
// in use; the target keeps a single heap object that is never moved.
struct Service {
    fuzz::PredictableService service;
    Router router;
    Service() {
        fuzz::silenceLog();
        router.handle([this](ResponseWriter& w, const Request& r) { service.serve(w, r); });
    }
};

// Reads n bytes at `at` as a big-endian number, the order HTTP/2 uses: 00 01 02 with n = 3 gives
// 258. n is at most 4, and the caller makes sure the bytes are there.
std::uint32_t be(std::string_view s, std::size_t at, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    }
    return v;
}

// The header blocks the server sends, decoded by nghttp2's own HPACK
// decoder (one per connection, as a client keeps it).
class HeaderDecoder {
public:
    HeaderDecoder() {
        fuzz::check(nghttp2_hd_inflate_new(&inflater_) == 0, "nghttp2_hd_inflate_new failed");
    }
    ~HeaderDecoder() { nghttp2_hd_inflate_del(inflater_); }
    // The inflater is owned through a raw pointer, so a copy would free it twice.
    HeaderDecoder(const HeaderDecoder&) = delete;
    HeaderDecoder& operator=(const HeaderDecoder&) = delete;

    // HPACK keeps a dynamic table from one block to the next. Blocks must therefore be passed here
    // whole, once each and in wire order, trailers included; a skipped block would make later ones
    // decode wrongly.
    std::vector<std::pair<std::string, std::string>> decode(std::string_view block) {
        std::vector<std::pair<std::string, std::string>> fields;
        auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
        std::size_t left = block.size();
        for (int guard = 0; guard < 100000; ++guard) {
            nghttp2_nv nv;
            int flags = 0;
            // The last argument says that no input follows this block. A call stops after at most
            // one field and returns the bytes it used, so the loop carries on from there.
            const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            fuzz::check(n >= 0, "a header block nghttp2 cannot decode");
            in += n;
            left -= static_cast<std::size_t>(n);
            if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
                // Copied at once, because nv points into memory of the inflater that is good only
                // until the next call.
                fields.emplace_back(
                    std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                    std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
            }
            if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
                // Readies the inflater for the next block; the dynamic table is kept.
                nghttp2_hd_inflate_end_headers(inflater_);
                return fields;
            }
            // No field and no bytes used means that another call would do the same, so this leaves
            // for the failure below.
            if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && n == 0) {
                break;
            }
        }
        fuzz::fail("a header block that never ends");
    }

private:
    nghttp2_hd_inflater* inflater_ = nullptr;
};

struct StreamState {
    bool responded = false; // a final response head was seen
    bool ended = false;     // END_STREAM was seen
    bool reset = false;     // the server reset the stream
    // Stays -1 for an answer without X-Seq, which then has no handler call to be compared with.
    long seq = -1;          // the handler call, from its X-Seq field
    std::string status;
    std::string contentLength;
    bool hasLength = false;
    std::string data;
};

// The response head of `st` from a decoded header block.
void takeHead(StreamState& st, const std::vector<std::pair<std::string, std::string>>& fields,
              const std::vector<fuzz::PredictableService::Call>& calls) {
    fuzz::check(!st.responded, "a second response head on one stream");
    fuzz::check(!fields.empty() && fields[0].first == ":status",
                "a response head that does not begin with :status");
    st.responded = true;
    st.status = fields[0].second;
    // Field 0 is the :status checked above. Any other name that starts with a colon is an error,
    // which also rules out a second :status.
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const auto& [name, value] = fields[i];
        fuzz::check(!name.empty() && name[0] != ':', "a pseudo-header after the first field", name);
        for (char c : name) {
            fuzz::check(!(c >= 'A' && c <= 'Z'), "an upper-case field name", name);
        }
        fuzz::check(name != "connection" && name != "transfer-encoding" && name != "keep-alive",
                    "a connection-specific field in HTTP/2", name);
        if (name == "content-length") {
            fuzz::check(!st.hasLength, "two content-length fields");
            st.hasLength = true;
            st.contentLength = value;
        } else if (name == "x-seq") {
            // Streams may be answered in a different order from the calls, so the number in the
            // field picks the call instead of a running counter.
            st.seq = std::stol(value);
            fuzz::check(st.seq >= 0 && static_cast<std::size_t>(st.seq) < calls.size(),
                        "an answer for a call that never happened", value);
        }
    }
    if (st.seq >= 0) {
        const auto& call = calls[static_cast<std::size_t>(st.seq)];
        fuzz::check(st.status == std::to_string(call.status), "status differs from the handler's");
        if (call.status == 204) {
            fuzz::check(!st.hasLength, "204 with content-length");
        } else {
            // This holds for HEAD too: call.length is the length the body would have, although
            // call.body is empty.
            fuzz::check(st.hasLength && st.contentLength == std::to_string(call.length),
                        "content-length differs from the handler's body");
        }
    }
}

// The stream has ended normally: its DATA is the whole body.
void takeEnd(const StreamState& st, const std::vector<fuzz::PredictableService::Call>& calls) {
    // An answer to HEAD may announce 500 bytes and send none, so empty DATA passes here. A
    // handler's body that went missing is still caught by the comparison below, where only HEAD
    // and 204 expect an empty one.
    if (st.hasLength && st.status != "304" && !st.data.empty()) {
        fuzz::check(st.contentLength == std::to_string(st.data.size()),
                    "DATA length differs from content-length");
    }
    if (st.seq >= 0) {
        fuzz::check(st.data == calls[static_cast<std::size_t>(st.seq)].body,
                    "a body differs from the handler's");
    }
}

// Reads the server's frames and checks what a client could rely on.
void checkFrames(std::string_view wire, const std::vector<fuzz::PredictableService::Call>& calls) {
    HeaderDecoder decoder;
    std::map<std::uint32_t, StreamState> streams;
    std::size_t pos = 0;
    bool first = true;
    // A header block may span one HEADERS frame and several CONTINUATION frames. END_STREAM
    // appears on the HEADERS frame alone, so it is remembered here until END_HEADERS completes the
    // block.
    bool inHeaderBlock = false;
    std::uint32_t blockStream = 0;
    bool blockEndsStream = false;
    std::string block;
    while (pos < wire.size()) {
        // The fixed header is 3 bytes of length, 1 of type, 1 of flags and 4 of stream id. This
        // check also keeps the subtraction of 9 below from wrapping.
        fuzz::check(wire.size() - pos >= 9, "a frame header cut short");
        const std::uint32_t length = be(wire, pos, 3);
        const auto type = static_cast<std::uint8_t>(wire[pos + 3]);
        const auto flags = static_cast<std::uint8_t>(wire[pos + 4]);
        // The top bit of the stream id is reserved and not part of the number.
        const std::uint32_t stream = be(wire, pos + 5, 4) & 0x7fffffffu;
        fuzz::check(wire.size() - pos - 9 >= length, "a frame payload cut short");
        const std::string_view payload = wire.substr(pos + 9, length);
        pos += 9 + length;
        if (first) {
            // Flag 1 on SETTINGS is ACK; an acknowledgement does not count as the server's own
            // SETTINGS.
            fuzz::check(type == 4 && stream == 0 && (flags & 1) == 0,
                        "the server does not begin with its SETTINGS");
            first = false;
        }
        if (inHeaderBlock) {
            // HTTP/2 allows nothing between the frames of one header block, not even a frame of
            // another stream.
            fuzz::check(type == 9 && stream == blockStream,
                        "a frame inside another stream's header block");
        }
        switch (type) {
        case 0: { // DATA
            // Streams opened by a client have odd ids; 0 is the connection itself.
            fuzz::check(stream != 0 && stream % 2 == 1, "DATA on a stream the client did not open");
            fuzz::check(length <= kHttp2MaxDataPayload, "DATA larger than the server's bound");
            // Without padding the payload is body bytes alone, so it can be appended as it stands.
            fuzz::check((flags & 0x8) == 0, "padded DATA");
            StreamState& st = streams[stream];
            fuzz::check(st.responded, "DATA before the response head");
            fuzz::check(!st.ended && !st.reset, "DATA after the stream ended");
            st.data.append(payload);
            if ((flags & 1) != 0) {
                st.ended = true;
                takeEnd(st, calls);
            }
            break;
        }
        case 1: // HEADERS
            fuzz::check(stream != 0 && stream % 2 == 1,
                        "HEADERS on a stream the client did not open");
            // 0x28 is PADDED (0x8) with PRIORITY (0x20). Either would put extra bytes around the
            // header fragment, and the payload goes to the decoder unstripped.
            fuzz::check((flags & 0x28) == 0, "HEADERS with padding or priority");
            fuzz::check(!streams[stream].ended && !streams[stream].reset,
                        "HEADERS after the stream ended");
            block.assign(payload);
            blockStream = stream;
            blockEndsStream = (flags & 1) != 0;
            inHeaderBlock = true;
            break;
        case 9: // CONTINUATION
            fuzz::check(inHeaderBlock, "CONTINUATION outside a header block");
            block.append(payload);
            break;
        case 3: // RST_STREAM
            fuzz::check(stream != 0 && length == 4, "a malformed RST_STREAM");
            // takeEnd is not run for a reset, so a body cut off by one is accepted; later DATA or
            // HEADERS on the stream is not.
            streams[stream].reset = true;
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
            // The length is tested first, so be() never reads past a short payload. An increment
            // of zero is an error in HTTP/2.
            fuzz::check(length == 4 && (be(payload, 0, 4) & 0x7fffffffu) != 0,
                        "a malformed WINDOW_UPDATE");
            break;
        default:
            // PRIORITY (2) and PUSH_PROMISE (5) end up here, as does any unknown type.
            fuzz::fail("a frame type the server never sends", std::to_string(type));
        }
        // Runs after the switch, so a HEADERS frame that carries END_HEADERS itself is handled in
        // the same round as it was stored.
        if ((type == 1 || type == 9) && (flags & 0x4) != 0) {
            // END_HEADERS: the block is whole.
            inHeaderBlock = false;
            StreamState& st = streams[blockStream];
            // Decoded before it is known whether this is a head or trailers, since either one
            // changes the HPACK table.
            const auto fields = decoder.decode(block);
            if (!st.responded) {
                takeHead(st, fields, calls);
            } else {
                fuzz::check(blockEndsStream, "trailers that do not end the stream");
            }
            if (blockEndsStream) {
                st.ended = true;
                takeEnd(st, calls);
            }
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
    // The Service outlives a single input, so calls of the previous one must go before X-Seq
    // values are used as indexes.
    s->service.reset();

    auto created = Http2ServerSession::create(s->router, "127.0.0.1:1");
    fuzz::check(created.has_value(), "creating a session failed");
    // The first star unwraps the result and the second the pointer in it. The session belongs to
    // `created`, which must stay in scope while `session` is used.
    auto& session = **created;

    std::string wire;
    bool failed = false;
    // One round lets the session produce, copies its output to `wire`, then consumes what was
    // copied. Empty output means that there is nothing more to send for now.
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
    // After a failed receive() or produce() the session is given no more bytes and is not drained
    // again.
    auto feed = [&](std::string_view bytes) {
        if (!failed &&
            !session.receive({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()})) {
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
            // Draining after each piece lets answers go out between parts of the input, so the
            // piece sizes also vary how reading and writing interleave.
            drain();
        }
    }
    // With empty input the loop above never runs, and this is what collects the answer to the
    // preface.
    if (!failed) {
        drain();
    }
    // Checked after a failure too: what was written up to then must still be whole frames. Streams
    // that have not ended are accepted, with their body not yet compared.
    checkFrames(wire, s->service.calls());
    return 0;
}
