// The guard in front of nghttp2: ordinary input goes through unchanged
// however it is split; a header block with a string over 64 KiB is cut so
// that what nghttp2 gets still frames and decodes, and what follows the cut
// block is sorted into what may still go (the streams being answered) and
// what may not (header blocks, later streams).

#include "http2/http2_block_guard.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumbra::http {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kSettings = 0x4, kWindowUpdate = 0x8,
                       kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

Bytes frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload) {
    const std::size_t n = payload.size();
    Bytes f = {static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n),
               type,
               flags,
               static_cast<std::uint8_t>(stream >> 24),
               static_cast<std::uint8_t>(stream >> 16),
               static_cast<std::uint8_t>(stream >> 8),
               static_cast<std::uint8_t>(stream)};
    append(f, payload);
    return f;
}

Bytes hpackInt(std::uint64_t v, unsigned prefix, std::uint8_t first) {
    const std::uint64_t limit = (1u << prefix) - 1;
    if (v < limit) {
        return {static_cast<std::uint8_t>(first | v)};
    }
    Bytes out = {static_cast<std::uint8_t>(first | limit)};
    v -= limit;
    while (v >= 128) {
        out.push_back(static_cast<std::uint8_t>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Literal without indexing, new name (neither string Huffman-coded).
Bytes literal(const std::string& name, const std::string& value) {
    Bytes out = {0x00};
    append(out, hpackInt(name.size(), 7, 0));
    out.insert(out.end(), name.begin(), name.end());
    append(out, hpackInt(value.size(), 7, 0));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// :method GET, :scheme https, :path /a, and a field put into the table.
Bytes request() {
    Bytes b = {0x82, 0x87};
    append(b, Bytes{0x44, 0x02, '/', 'a'});
    append(b, Bytes{0x40, 0x03, 'x', '-', 't', 0x01, '1'}); // incremental indexing
    return b;
}

// A block as HEADERS then CONTINUATION frames of at most `piece` bytes of
// payload each; the HEADERS frame padded and with priority when `decorated`
// (its fragment 9 bytes shorter, so that the frame stays within `piece`).
Bytes split(std::uint32_t stream, const Bytes& block, std::size_t piece, bool decorated = false) {
    Bytes out;
    std::size_t at = 0;
    bool first = true;
    while (first || at < block.size()) {
        const std::size_t take =
            std::min(block.size() - at, first && decorated ? piece - 9 : piece);
        const Bytes part(block.begin() + static_cast<std::ptrdiff_t>(at),
                         block.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
        const std::uint8_t last = at >= block.size() ? kEndHeaders : 0;
        if (first) {
            Bytes payload = part;
            std::uint8_t flags = last | kEndStream;
            if (decorated) {
                flags |= kPadded | kPriority;
                payload = {3, 0, 0, 0, 0, 15};
                append(payload, part);
                append(payload, Bytes(3, 0));
            }
            append(out, frame(kHeaders, flags, stream, payload));
            first = false;
        } else {
            append(out, frame(kContinuation, last, stream, part));
        }
    }
    return out;
}

struct Recorder final : Http2BlockGuard::Sink {
    Bytes out;
    std::vector<std::int32_t> dropped;
    int floods = 0;
    bool forward(std::span<const std::uint8_t> b) override {
        out.insert(out.end(), b.begin(), b.end());
        return true;
    }
    void oversized(std::int32_t s) override { oversizedStreams.push_back(s); }
    void droppedBlock(std::int32_t s) override { dropped.push_back(s); }
    void flood() override { ++floods; }
    std::vector<std::int32_t> oversizedStreams;
};

Recorder run(const Bytes& in, std::size_t piece) {
    Http2BlockGuard g(2 * 1024 * 1024);
    Recorder r;
    for (std::size_t at = 0; at < in.size(); at += piece) {
        g.feed({in.data() + at, std::min(piece, in.size() - at)}, r);
    }
    return r;
}

struct Frame {
    std::uint8_t type, flags;
    std::uint32_t stream;
    Bytes payload;
};

// The frames after the preface; fails the test where they do not add up.
std::vector<Frame> frames(const Bytes& in) {
    std::vector<Frame> out;
    EXPECT_GE(in.size(), kPreface.size());
    std::size_t at = kPreface.size();
    while (at < in.size()) {
        EXPECT_GE(in.size() - at, 9u);
        if (in.size() - at < 9) {
            break;
        }
        const std::size_t n = std::size_t{in[at]} << 16 | std::size_t{in[at + 1]} << 8 | in[at + 2];
        Frame f{in[at + 3],
                in[at + 4],
                (std::uint32_t{in[at + 5]} << 24 | std::uint32_t{in[at + 6]} << 16 |
                 std::uint32_t{in[at + 7]} << 8 | in[at + 8]) &
                    0x7fffffffu,
                {}};
        EXPECT_LE(at + 9 + n, in.size()) << "a frame cut short";
        if (at + 9 + n > in.size()) {
            break;
        }
        f.payload.assign(in.begin() + static_cast<std::ptrdiff_t>(at + 9),
                         in.begin() + static_cast<std::ptrdiff_t>(at + 9 + n));
        out.push_back(std::move(f));
        at += 9 + n;
    }
    return out;
}

// Decodes the header blocks in `fs` with one HPACK decoder, as nghttp2
// would: the fields of each block, or a failure.
std::vector<std::vector<std::pair<std::string, std::string>>> decode(const std::vector<Frame>& fs) {
    nghttp2_hd_inflater* inf = nullptr;
    EXPECT_EQ(nghttp2_hd_inflate_new(&inf), 0);
    std::vector<std::vector<std::pair<std::string, std::string>>> blocks;
    Bytes block;
    for (const Frame& f : fs) {
        if (f.type != kHeaders && f.type != kContinuation) {
            continue;
        }
        std::size_t begin = 0, end = f.payload.size();
        if (f.type == kHeaders) {
            if ((f.flags & kPadded) != 0) {
                end -= f.payload[0];
                begin = 1;
            }
            if ((f.flags & kPriority) != 0) {
                begin += 5;
            }
        }
        block.insert(block.end(), f.payload.begin() + static_cast<std::ptrdiff_t>(begin),
                     f.payload.begin() + static_cast<std::ptrdiff_t>(end));
        if ((f.flags & kEndHeaders) == 0) {
            continue;
        }
        std::vector<std::pair<std::string, std::string>> fields;
        const std::uint8_t* p = block.data();
        std::size_t left = block.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            const ssize_t n = nghttp2_hd_inflate_hd2(inf, &nv, &flags, p, left, 1);
            EXPECT_GE(n, 0) << "a block nghttp2 cannot decode";
            if (n < 0) {
                break;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
            if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
                fields.emplace_back(
                    std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                    std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
            }
            if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
                nghttp2_hd_inflate_end_headers(inf);
                break;
            }
        }
        blocks.push_back(std::move(fields));
        block.clear();
    }
    nghttp2_hd_inflate_del(inf);
    return blocks;
}

Bytes start() {
    Bytes in(kPreface.begin(), kPreface.end());
    append(in, frame(kSettings, 0, 0, {0, 4, 0, 0x10, 0, 0}));
    return in;
}

TEST(Http2BlockGuard, OrdinaryInputGoesThroughUnchangedHoweverSplit) {
    Bytes in = start();
    append(in, split(1, request(), 4096, true));
    Bytes withLong = request();
    append(withLong, literal("x-long", std::string(60000, 'l'))); // long, but within the limit
    append(withLong, Bytes{0xbe});                                // the dynamic entry
    append(in, split(3, withLong, 16384));
    append(in, frame(kData, kEndStream, 3, Bytes(100, 'd')));
    append(in, frame(kWindowUpdate, 0, 0, {0, 0, 0x10, 0}));
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{5}, std::size_t{9}, std::size_t{4096}, in.size()}) {
        SCOPED_TRACE(piece);
        const Recorder r = run(in, piece);
        EXPECT_EQ(r.out, in);
        EXPECT_TRUE(r.oversizedStreams.empty());
    }
    const auto blocks = decode(frames(in));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].back(), std::make_pair(std::string("x-t"), std::string("1")));
}

TEST(Http2BlockGuard, AStringOver64KiBCutsItsBlockCleanly) {
    struct Case {
        const char* what;
        bool name;
        std::size_t prefix; // block bytes before the long field
    };
    // The long length lands inside the first frame, or is split over its
    // end: request() takes 13 bytes, the filler field `prefix`; the value's
    // length (4 bytes) starts 7 bytes into its field, the name's (3 bytes)
    // 1 byte in; the first frame's fragment is 16375 bytes when decorated
    // (the value cases), 16384 otherwise.
    const Case cases[] = {
        {"value", false, 0},
        {"name", true, 0},
        {"value length split over frames", false, 16375 - 2 - 13 - 7},
        {"name length split over frames", true, 16384 - 2 - 13 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string big(70 * 1024, 'v');
        Bytes block = request();
        if (c.prefix > 0) {
            // A field that brings the long one's length up to the frame's end.
            const std::size_t pad = c.prefix - 1 - 1 - 4 - 3;
            append(block, literal("x-p1", std::string(pad, 'p')));
        }
        append(block, c.name ? literal("x-" + big, "v") : literal("x-big", big));
        if (c.prefix > 0) {
            const std::size_t lenPos = 13 + c.prefix + (c.name ? 1 : 7);
            const std::size_t fragment = c.name ? 16384 : 16375;
            ASSERT_EQ(block[lenPos], 0x7f);
            ASSERT_LT(lenPos, fragment);
            ASSERT_GT(lenPos + (c.name ? 3 : 4), fragment);
        }
        Bytes in = start();
        append(in, frame(kHeaders, kEndHeaders | kEndStream, 1, request())); // stream 1: answered
        append(in, split(3, block, 16384, !c.name));
        append(in, frame(kWindowUpdate, 0, 1, {0, 0, 0x10, 0})); // an older stream: goes
        append(in,
               frame(kHeaders, kEndHeaders, 1, {0x40, 1, 'x', 1, 'y'})); // its trailers: dropped
        append(in, split(5, request(), 16384));                          // a later stream: dropped
        append(in, frame(kData, kEndStream, 5, {'d'}));
        append(in, frame(kWindowUpdate, 0, 0, {0, 0, 0x10, 0})); // the connection: goes
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, in.size()}) {
            SCOPED_TRACE(piece);
            const Recorder r = run(in, piece);
            ASSERT_EQ(r.oversizedStreams, std::vector<std::int32_t>{3});
            EXPECT_EQ(r.dropped, std::vector<std::int32_t>{1});
            const std::vector<Frame> fs = frames(r.out);
            std::vector<std::pair<std::uint8_t, std::uint32_t>> kinds;
            for (const Frame& f : fs) {
                if (f.type != kContinuation) {
                    kinds.emplace_back(f.type, f.stream);
                }
            }
            const std::vector<std::pair<std::uint8_t, std::uint32_t>> want = {{kSettings, 0},
                                                                              {kHeaders, 1},
                                                                              {kHeaders, 3},
                                                                              {kWindowUpdate, 1},
                                                                              {kWindowUpdate, 0}};
            EXPECT_EQ(kinds, want);
            const auto blocks = decode(fs);
            ASSERT_EQ(blocks.size(), 2u);
            // The cut block keeps the fields before the long one; the long
            // string comes out empty.
            const auto& cut = blocks[1];
            ASSERT_GE(cut.size(), 5u);
            EXPECT_EQ(cut[3], std::make_pair(std::string("x-t"), std::string("1")));
            bool emptied = false;
            for (const auto& f : cut) {
                emptied =
                    emptied || (c.name ? f.first.empty() : f.first == "x-big" && f.second.empty());
            }
            EXPECT_TRUE(emptied);
        }
    }
}

TEST(Http2BlockGuard, LeavesToNghttp2WhatItRefusesAnyway) {
    // A long string claimed in a block that ends in the same frame; a frame
    // over 16 KiB.
    Bytes lie = request();
    append(lie, Bytes{0x00, 0x01, 'x'});
    append(lie, hpackInt(70000, 7, 0));
    Bytes in = start();
    append(in, frame(kHeaders, kEndHeaders, 1, lie));
    append(in, frame(kData, 0, 1, Bytes(20000, 'd')));
    const Recorder r = run(in, 3);
    EXPECT_EQ(r.out, in);
    EXPECT_TRUE(r.oversizedStreams.empty());
}

TEST(Http2BlockGuard, AnEndlessCutBlockIsAFlood) {
    Bytes block = request();
    append(block, literal("x-big", std::string(70 * 1024, 'v')));
    Bytes in = start();
    Bytes first = split(1, block, 16384);
    first.resize(first.size() - (block.size() % 16384) - 9); // no END_HEADERS yet
    append(in, first);
    for (int i = 0; i < 200; ++i) {
        append(in, frame(kContinuation, 0, 1, Bytes(16384, 'v')));
    }
    Http2BlockGuard g(1024 * 1024);
    Recorder r;
    g.feed(in, r);
    EXPECT_EQ(r.oversizedStreams, std::vector<std::int32_t>{1});
    EXPECT_EQ(r.floods, 1);
}

} // namespace
} // namespace lumbra::http
