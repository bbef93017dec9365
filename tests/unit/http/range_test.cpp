#include "http/range.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lumbra::http {
namespace {

struct Case {
    const char* header;
    std::uint64_t size;
    RangeError error;
    std::vector<ByteRange> ranges; // expected when error is None
};

const std::vector<Case> kCases = {
    // Absent or empty list: the whole file.
    {"", 10, RangeError::None, {}},
    {"bytes=", 10, RangeError::None, {}},
    {"bytes=,", 10, RangeError::None, {}},
    {"bytes= , \t,", 10, RangeError::None, {}},

    // Single ranges.
    {"bytes=0-0", 10, RangeError::None, {{0, 1}}},
    {"bytes=0-", 10, RangeError::None, {{0, 10}}},
    {"bytes=2-5", 10, RangeError::None, {{2, 4}}},
    {"bytes=3-", 10, RangeError::None, {{3, 7}}},
    {"bytes=9-9", 10, RangeError::None, {{9, 1}}},
    {"bytes=5-5000", 10, RangeError::None, {{5, 5}}},
    {"bytes=0-9223372036854775807", 10, RangeError::None, {{0, 10}}},
    {"bytes=-3", 10, RangeError::None, {{7, 3}}},
    {"bytes=-10", 10, RangeError::None, {{0, 10}}},
    {"bytes=-20", 10, RangeError::None, {{0, 10}}},
    {"bytes=-9223372036854775807", 10, RangeError::None, {{0, 10}}},

    // Blanks around pieces and around the numbers.
    {"bytes= 1-2", 10, RangeError::None, {{1, 2}}},
    {"bytes=\t1-2\t", 10, RangeError::None, {{1, 2}}},
    {"bytes=1 - 2", 10, RangeError::None, {{1, 2}}},
    {"bytes=- 3", 10, RangeError::None, {{7, 3}}},

    // Several ranges: kept in the order sent, not merged or sorted.
    {"bytes=0-1,4-5", 10, RangeError::None, {{0, 2}, {4, 2}}},
    {"bytes=4-5, 0-1", 10, RangeError::None, {{4, 2}, {0, 2}}},
    {"bytes=0-4,2-6", 10, RangeError::None, {{0, 5}, {2, 5}}},
    {"bytes=0-1,,-2,", 10, RangeError::None, {{0, 2}, {8, 2}}},
    // A piece past the end is dropped when another one overlaps.
    {"bytes=20-30,0-1", 10, RangeError::None, {{0, 2}}},
    {"bytes=0-1,10-", 10, RangeError::None, {{0, 2}}},
    // The end of a piece past the end is not examined.
    {"bytes=20-x,0-1", 10, RangeError::None, {{0, 2}}},

    // Nothing overlaps.
    {"bytes=10-", 10, RangeError::NoOverlap, {}},
    {"bytes=10-20", 10, RangeError::NoOverlap, {}},
    {"bytes=15-12", 10, RangeError::NoOverlap, {}},
    {"bytes=10-,11-", 10, RangeError::NoOverlap, {}},
    {"bytes=0-", 0, RangeError::NoOverlap, {}},
    {"bytes=0-0", 0, RangeError::NoOverlap, {}},
    // A suffix that selects nothing cannot be satisfied.
    {"bytes=-0", 10, RangeError::NoOverlap, {}},
    {"bytes=-5", 0, RangeError::NoOverlap, {}},
    {"bytes=-0,2-3", 10, RangeError::None, {{2, 2}}},

    // Malformed.
    {"bytes=abc", 10, RangeError::Invalid, {}},
    {"bytes=5", 10, RangeError::Invalid, {}},
    {"bytes=-", 10, RangeError::Invalid, {}},
    {"bytes=--5", 10, RangeError::Invalid, {}},
    {"bytes=-+5", 10, RangeError::Invalid, {}},
    {"bytes=+1-2", 10, RangeError::Invalid, {}},
    {"bytes=1-+2", 10, RangeError::Invalid, {}},
    {"bytes=5-2", 10, RangeError::Invalid, {}},
    {"bytes=5--6", 10, RangeError::Invalid, {}},
    {"bytes=0--0", 10, RangeError::Invalid, {}},
    {"bytes=1-2x", 10, RangeError::Invalid, {}},
    {"bytes=1 2-3", 10, RangeError::Invalid, {}},
    {"bytes=0x1-2", 10, RangeError::Invalid, {}},
    {"bytes=1-2,x", 10, RangeError::Invalid, {}},
    {"bytes=1-2,3", 10, RangeError::Invalid, {}},
    // A malformed piece spoils the header even after a piece past the end.
    {"bytes=20-,x", 10, RangeError::Invalid, {}},
    {"bytes=20-,3", 10, RangeError::Invalid, {}},
    // Numbers beyond a signed 64-bit offset.
    {"bytes=9223372036854775808-", 10, RangeError::Invalid, {}},
    {"bytes=0-9223372036854775808", 10, RangeError::Invalid, {}},
    {"bytes=-9223372036854775808", 10, RangeError::Invalid, {}},
    {"bytes=-99999999999999999999999", 10, RangeError::Invalid, {}},
    // Only the "bytes" unit, spelled exactly.
    {"bytes 0-1", 10, RangeError::Invalid, {}},
    {"Bytes=0-1", 10, RangeError::Invalid, {}},
    {"bytes =0-1", 10, RangeError::Invalid, {}},
    {"items=0-1", 10, RangeError::Invalid, {}},
    {"bytes=0-1, items=2-3", 10, RangeError::Invalid, {}},
    {"=0-1", 10, RangeError::Invalid, {}},
};

TEST(ParseRange, TableOfHeaders) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("Range: ") + c.header + " size " + std::to_string(c.size));
        std::array<ByteRange, 8> out{};
        RangeSet set = parseRange(c.header, c.size, out);
        EXPECT_EQ(set.error, c.error);
        if (c.error != RangeError::None) {
            EXPECT_EQ(set.count, 0u);
            continue;
        }
        ASSERT_EQ(set.count, c.ranges.size());
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < c.ranges.size(); ++i) {
            SCOPED_TRACE("range " + std::to_string(i));
            EXPECT_EQ(out[i].start, c.ranges[i].start);
            EXPECT_EQ(out[i].length, c.ranges[i].length);
            total += c.ranges[i].length;
        }
        EXPECT_EQ(set.total, total);
    }
}

TEST(ParseRange, CountsRangesBeyondTheStore) {
    // Five ranges into room for two: all are counted, the first two are kept,
    // and a malformed piece at the end still spoils the whole header.
    std::array<ByteRange, 2> out{};
    RangeSet set = parseRange("bytes=0-0,2-2,4-4,6-6,8-9", 10, out);
    EXPECT_EQ(set.error, RangeError::None);
    EXPECT_EQ(set.count, 5u);
    EXPECT_EQ(set.total, 6u);
    EXPECT_EQ(out[0], (ByteRange{0, 1}));
    EXPECT_EQ(out[1], (ByteRange{2, 1}));

    set = parseRange("bytes=0-0,2-2,4-4,6-6,oops", 10, out);
    EXPECT_EQ(set.error, RangeError::Invalid);
}

TEST(ParseRange, TotalSaturatesInsteadOfWrapping) {
    // Each range is almost the whole (huge) file; their sum does not fit.
    const std::uint64_t size = std::uint64_t{1} << 62;
    std::array<ByteRange, 8> out{};
    RangeSet set = parseRange("bytes=0-,0-,0-,0-,0-", size, out);
    EXPECT_EQ(set.error, RangeError::None);
    EXPECT_EQ(set.count, 5u);
    EXPECT_GT(set.total, size);
}

} // namespace
} // namespace lumbra::http
