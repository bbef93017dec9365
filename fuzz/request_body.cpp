// Skipping an HTTP/1 request body (Content-Length or chunked) off a byte
// stream. However the stream is cut into pieces, the skipper must reach the
// same verdict at the same byte as when it gets everything at once; it never
// claims more than it was given; a length body ends exactly after its
// length, a chunked one right after a CRLF.
//
// Input: a mode byte (even: Content-Length, odd: chunked), two bytes of
// length or budget, a piece-size seed, then the stream.

#include "http1/request_body.hpp"

#include "fuzz_support.hpp"

#include <string>

using namespace lumbra;
using namespace lumbra::http;

namespace {

struct Verdict {
    RequestBodySkipper::Status status = RequestBodySkipper::Status::NeedMore;
    std::size_t end = 0; // stream offset where the body ended (Done) or was refused (Bad)
};

void begin(RequestBodySkipper& s, bool chunked, std::uint64_t n) {
    if (chunked) {
        s.startChunked(n);
    } else {
        s.startLength(n);
    }
}

// Feeds the stream as a connection would: bytes the skipper leaves (a
// partial line) stay in the buffer and are offered again with what follows.
Verdict run(std::string_view stream, bool chunked, std::uint64_t n, fuzz::ChunkPlan plan) {
    RequestBodySkipper s;
    begin(s, chunked, n);
    Verdict v;
    std::string buf;
    std::size_t fed = 0;
    while (fed < stream.size()) {
        const std::size_t piece = std::min(plan.next(), stream.size() - fed);
        buf.append(stream.substr(fed, piece));
        fed += piece;
        std::size_t consumed = 0;
        v.status = s.skip(buf, consumed);
        fuzz::check(consumed <= buf.size(), "consumed more than given");
        buf.erase(0, consumed);
        v.end = fed - buf.size();
        if (v.status != RequestBodySkipper::Status::NeedMore) {
            return v;
        }
    }
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(fuzz::asText(data, size));
    const bool chunked = (in.byte() & 1) != 0;
    const std::uint64_t n = std::uint64_t{in.byte()} << 8 | in.byte();
    const std::uint8_t seed = in.byte();
    const std::string_view stream = in.rest();

    const Verdict whole = run(stream, chunked, n, fuzz::ChunkPlan(0));
    const Verdict pieces = run(stream, chunked, n, fuzz::ChunkPlan(seed));
    // A Bad verdict may come earlier or later in bytes depending on where a
    // line is cut (an over-long line shows only once it is long enough), but
    // Done is a property of the bytes alone.
    fuzz::check((whole.status == RequestBodySkipper::Status::Done) ==
                    (pieces.status == RequestBodySkipper::Status::Done),
                "verdict depends on how the bytes arrive");
    if (whole.status == RequestBodySkipper::Status::Done) {
        fuzz::check(whole.end == pieces.end, "body ends at a different byte");
        if (!chunked) {
            fuzz::check(whole.end == n, "length body did not end at its length");
        } else {
            fuzz::check(whole.end >= 5 && stream.substr(whole.end - 2, 2) == "\r\n",
                        "chunked body did not end after CRLF");
        }
    }
    return 0;
}
