#pragma once

// Test inputs for delivery: content that compresses partly, and a gzip
// decoder that checks the member's own CRC and length.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace lumbra::test {

// Deterministic content that compresses partly: runs of words mixed with
// noise, so deflate emits both literal-heavy and match-heavy blocks.
inline std::string sampleContent(std::size_t n, std::uint32_t seed = 1) {
    static constexpr std::string_view kWords[] = {"texture ", "wall ",       "sound/", "door.wav ",
                                                  "\n",       "0123456789 ", "models/"};
    std::string out;
    out.reserve(n);
    std::uint32_t x = seed;
    auto next = [&x] {
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    };
    while (out.size() < n) {
        if (next() % 4 == 0) {
            for (int i = 0; i < 16 && out.size() < n; ++i) {
                out.push_back(static_cast<char>(next() & 0xFF));
            }
        } else {
            out.append(kWords[next() % std::size(kWords)]);
        }
    }
    out.resize(n);
    return out;
}

// zlib's gzip decoder over a whole member: it verifies the trailer's CRC-32
// and ISIZE against the data and reports Z_DATA_ERROR when they differ.
struct Gunzipped {
    int rc = Z_OK; // Z_STREAM_END for a complete, verified member
    std::string data;
    std::uint32_t mtime = 0;
    int os = -1;
    int xflags = -1;
    bool hasName = false;
    bool hasExtra = false;
    bool hasComment = false;
    bool headerCrc = false;
};

inline Gunzipped gunzip(std::string_view member) {
    Gunzipped g;
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, 16 + MAX_WBITS), Z_OK);
    gz_header h{};
    Bytef name[64] = {};
    Bytef extra[64] = {};
    Bytef comment[64] = {};
    h.name = name;
    h.name_max = sizeof name;
    h.extra = extra;
    h.extra_max = sizeof extra;
    h.comment = comment;
    h.comm_max = sizeof comment;
    EXPECT_EQ(inflateGetHeader(&s, &h), Z_OK);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    s.avail_in = static_cast<uInt>(member.size());
    do {
        char buf[16384];
        s.next_out = reinterpret_cast<Bytef*>(buf);
        s.avail_out = sizeof buf;
        g.rc = inflate(&s, Z_NO_FLUSH);
        g.data.append(buf, sizeof buf - s.avail_out);
    } while (g.rc == Z_OK);
    // Everything offered must belong to the member (no bytes after it).
    if (g.rc == Z_STREAM_END && s.avail_in != 0) {
        g.rc = Z_DATA_ERROR;
    }
    g.mtime = static_cast<std::uint32_t>(h.time);
    g.os = h.os;
    g.xflags = h.xflags;
    // zlib sets a field's pointer to Z_NULL when its FLG bit is clear.
    g.hasExtra = h.extra != Z_NULL;
    g.hasName = h.name != Z_NULL;
    g.hasComment = h.comment != Z_NULL;
    g.headerCrc = h.hcrc != 0;
    inflateEnd(&s);
    return g;
}

} // namespace lumbra::test
