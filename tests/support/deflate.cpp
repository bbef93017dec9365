/*
 * Compresses and expands raw deflate data for tests by running zlib over a 16 KB buffer and
 * appending each filled part to a string. Failed setup and incomplete streams are reported as
 * gtest expectations.
 */
#include "support/deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace lumbra::test {

std::string rawDeflate(std::initializer_list<std::string_view> pieces, int level, bool finish) {
    z_stream s{};
    // Negative window bits select raw deflate, without a zlib header or checksum.
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    std::size_t left = pieces.size();
    for (std::string_view piece : pieces) {
        --left;
        // Three pieces with finish set get a full flush, a full flush and then Z_FINISH.
        const int flush = (left == 0 && finish) ? Z_FINISH : Z_FULL_FLUSH;
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        s.avail_in = static_cast<uInt>(piece.size());
        int rc = Z_OK;
        do {
            char buf[16384];
            s.next_out = reinterpret_cast<Bytef*>(buf);
            s.avail_out = sizeof buf;
            rc = deflate(&s, flush);
            out.append(buf, sizeof buf - s.avail_out);
        } while (s.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&s);
    return out;
}

std::string rawDeflate(std::string_view data, int level) {
    return rawDeflate({data}, level);
}

RawInflated inflateRawAll(std::string_view stream) {
    RawInflated r;
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, -MAX_WBITS), Z_OK);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    s.avail_in = static_cast<uInt>(stream.size());
    int rc = Z_OK;
    do {
        char buf[16384];
        s.next_out = reinterpret_cast<Bytef*>(buf);
        s.avail_out = sizeof buf;
        rc = inflate(&s, Z_NO_FLUSH);
        r.data.append(buf, sizeof buf - s.avail_out);
    } while (rc == Z_OK);
    r.complete = rc == Z_STREAM_END;
    inflateEnd(&s);
    return r;
}

std::string inflateRaw(std::string_view stream) {
    RawInflated r = inflateRawAll(stream);
    EXPECT_TRUE(r.complete) << "damaged or truncated deflate stream";
    return std::move(r.data);
}

std::uint32_t crc32Of(std::string_view data) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

} // namespace lumbra::test
