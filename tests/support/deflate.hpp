#pragma once

// Raw deflate streams (no zlib or gzip framing) made and read with zlib,
// and the CRC-32 archives record.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace lumbra::test {

// Raw deflate of the concatenated pieces. A full flush ends every piece but
// the last on a byte boundary, so a test can splice bytes in between; the
// last piece ends the stream unless `finish` is false (then the stream
// stays open after a full flush).
std::string rawDeflate(std::initializer_list<std::string_view> pieces, int level = 6,
                       bool finish = true);
std::string rawDeflate(std::string_view data, int level = 6);

// zlib's raw inflate of a whole stream; `complete` when it reached the end.
struct RawInflated {
    std::string data;
    bool complete = false;
};
RawInflated inflateRawAll(std::string_view stream);

// The data of a stream that must be complete (the test fails if it is not).
std::string inflateRaw(std::string_view stream);

std::uint32_t crc32Of(std::string_view data);

} // namespace lumbra::test
