// The guard that cuts HTTP/2 header blocks with a string over 64 KiB, on
// any bytes after the client preface: however the input is split, the same
// bytes come out and the same streams are reported; with nothing cut, what
// comes out is exactly what went in (but for a string length still
// waiting for its last byte); and a cut comes before any stream it reports
// as dropped.
//
// Input: a seed byte for the piece sizes, then the frames the client sends.

#include "http2/http2_block_guard.hpp"

#include "fuzz_support.hpp"

#include <cstdint>
#include <string>
#include <vector>

using namespace lumbra;
using namespace lumbra::http;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Recorder final : Http2BlockGuard::Sink {
    std::string out;
    std::size_t held = 0;             // at the end
    std::vector<std::int64_t> events; // stream of a cut; -stream of a dropped block; 0: flood
    bool forward(std::span<const std::uint8_t> b) override {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return true;
    }
    void oversized(std::int32_t s) override {
        fuzz::check(events.empty(), "a second cut");
        events.push_back(s);
    }
    void droppedBlock(std::int32_t s) override {
        fuzz::check(!events.empty() && events.front() > s, "a dropped block without a cut before");
        events.push_back(-std::int64_t{s});
    }
    void flood() override {
        fuzz::check(!events.empty(), "a flood without a cut");
        events.push_back(0);
    }
};

Recorder run(std::string_view input, fuzz::ChunkPlan* plan) {
    Http2BlockGuard guard(256 * 1024);
    Recorder r;
    std::size_t at = 0;
    while (at < input.size()) {
        const std::size_t n =
            plan != nullptr ? std::min(plan->next(), input.size() - at) : input.size() - at;
        guard.feed({reinterpret_cast<const std::uint8_t*>(input.data()) + at, n}, r);
        at += n;
    }
    fuzz::check(guard.tripped() == (!r.events.empty() && r.events.front() > 0),
                "tripped() and the reported cut disagree");
    r.held = guard.held();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(fuzz::asText(data, size));
    fuzz::ChunkPlan plan(in.byte());
    const std::string input = std::string(kPreface) + std::string(in.rest());

    const Recorder whole = run(input, nullptr);
    const Recorder pieces = run(input, &plan);
    fuzz::check(whole.out == pieces.out, "the output depends on how the input was split");
    fuzz::check(whole.events == pieces.events, "the events depend on how the input was split");
    fuzz::check(whole.held == pieces.held, "what is held depends on how the input was split");
    if (whole.events.empty()) {
        // All of it, but for a string length still waiting for its end.
        fuzz::check(whole.held <= input.size() &&
                        whole.out == std::string_view(input).substr(0, input.size() - whole.held),
                    "nothing was cut, yet the bytes changed");
    }
    return 0;
}
