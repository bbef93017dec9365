#include "http/range.hpp"

#include "http/header_tokens.hpp"

#include <charconv>
#include <limits>

namespace lumbra::http {
namespace {

constexpr std::string_view kUnit = "bytes=";

// Digits only (no sign, no blanks inside), and the value must fit a signed
// 64-bit file offset.
bool parseOffset(std::string_view s, std::uint64_t& out) noexcept {
    if (s.empty() || s.front() < '0' || s.front() > '9') {
        return false;
    }
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || ptr != s.data() + s.size()) {
        return false;
    }
    out = static_cast<std::uint64_t>(v);
    return true;
}

enum class Piece : std::uint8_t { Range, Outside, Invalid };

// One non-empty, trimmed element of the range list.
Piece parsePiece(std::string_view piece, std::uint64_t size, ByteRange& r) noexcept {
    std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
        return Piece::Invalid;
    }
    std::string_view first = trimOws(piece.substr(0, dash));
    std::string_view second = trimOws(piece.substr(dash + 1));
    if (first.empty()) {
        // A suffix: the last N bytes, or the whole file when it is shorter.
        std::uint64_t n = 0;
        if (!parseOffset(second, n)) {
            return Piece::Invalid;
        }
        if (n > size) {
            n = size;
        }
        if (n == 0) {
            // Selects nothing; a "bytes N-(N-1)/N" answer would be malformed.
            return Piece::Outside;
        }
        r = ByteRange{size - n, n};
        return Piece::Range;
    }
    std::uint64_t start = 0;
    if (!parseOffset(first, start)) {
        return Piece::Invalid;
    }
    if (start >= size) {
        // The end of a range that starts past the file is not looked at.
        return Piece::Outside;
    }
    if (second.empty()) {
        r = ByteRange{start, size - start};
        return Piece::Range;
    }
    std::uint64_t end = 0;
    if (!parseOffset(second, end) || end < start) {
        return Piece::Invalid;
    }
    if (end >= size) {
        end = size - 1;
    }
    r = ByteRange{start, end - start + 1};
    return Piece::Range;
}

} // namespace

RangeSet parseRange(std::string_view header, std::uint64_t size,
                    std::span<ByteRange> out) noexcept {
    RangeSet set;
    if (header.empty()) {
        return set;
    }
    if (!header.starts_with(kUnit)) {
        set.error = RangeError::Invalid;
        return set;
    }
    constexpr auto kMaxTotal = std::numeric_limits<std::uint64_t>::max();
    std::string_view list = header.substr(kUnit.size());
    bool outside = false;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos) {
            comma = list.size();
        }
        std::string_view piece = trimOws(list.substr(pos, comma - pos));
        pos = comma + 1;
        if (piece.empty()) {
            continue;
        }
        ByteRange r;
        switch (parsePiece(piece, size, r)) {
        case Piece::Invalid:
            return RangeSet{RangeError::Invalid, 0, 0};
        case Piece::Outside:
            outside = true;
            break;
        case Piece::Range:
            if (set.count < out.size()) {
                out[set.count] = r;
            }
            ++set.count;
            set.total = r.length > kMaxTotal - set.total ? kMaxTotal : set.total + r.length;
            break;
        }
    }
    if (outside && set.count == 0) {
        set.error = RangeError::NoOverlap;
    }
    return set;
}

} // namespace lumbra::http
