#pragma once

// The Range request header for the "bytes" unit, checked against the size of
// the file being served. Pure: no I/O and no allocation.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lumbra::http {

// [start, start + length) within the file; length is never 0.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError : std::uint8_t {
    None,      // the header is absent, or its ranges were read (there may be none)
    Invalid,   // malformed: answered with "invalid range"
    NoOverlap, // no range overlaps the file: "invalid range: failed to overlap"
};

struct RangeSet {
    RangeError error = RangeError::None;
    std::size_t count = 0;   // satisfiable ranges found, in header order
    std::uint64_t total = 0; // sum of their lengths (saturates at the maximum)
};

// Reads `header` (the Range value, empty when absent) for a file of `size`
// bytes. The first out.size() satisfiable ranges are stored in `out`; `count`
// may be larger, and then the caller knows it holds only a prefix. Pieces are
// kept in the order and form the client sent them (not merged or sorted).
// A suffix that selects no bytes ("-0", or any suffix of an empty file) is
// unsatisfiable, like a range starting at or beyond the end.
RangeSet parseRange(std::string_view header, std::uint64_t size, std::span<ByteRange> out) noexcept;

} // namespace lumbra::http
