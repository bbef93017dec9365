#pragma once

// Conditional requests: entity-tag lists, HTTP dates, and the order in which
// If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since and
// If-Range are evaluated against the validators of a representation.
// Pure: no I/O and no allocation.

#include "http/request.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

namespace lumbra::http {

// What the server tells clients about the representation it would send.
// With neither, the If-* fields still apply, but no entity tag or date can
// match (If-Match: * and If-None-Match: * still do).
struct Validators {
    std::string_view etag;                   // strong, with its quotes; empty: none
    std::optional<std::time_t> lastModified; // whole seconds, UTC
};

enum class Precondition : std::uint8_t {
    Proceed,     // serve the representation (Range still to be looked at)
    NotModified, // 304
    Failed,      // 412
};

// If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since, in
// that order, each only when the one before it did not decide. Only the
// first line of each field is read. An empty field counts as absent.
Precondition evaluatePreconditions(const Request& r, const Validators& v) noexcept;

// True when a Range may be honoured under `ifRange` (the field value, empty
// when absent): an entity tag that is strongly equal to the current one, or
// a date equal to Last-Modified when that is at least a second before `now`.
bool ifRangeHolds(std::string_view ifRange, const Validators& v, std::time_t now) noexcept;

enum class TagMatch : std::uint8_t { Strong, Weak };

// True when the comma-separated list holds "*" or a tag equal to `etag`,
// ahead of anything malformed (which ends the list). Weak comparison ignores
// "W/"; strong comparison needs both tags strong.
bool listMatches(std::string_view list, std::string_view etag, TagMatch how) noexcept;

// IMF-fixdate, the obsolete RFC 850 form and asctime's form; nothing for
// anything else (including trailing text).
std::optional<std::time_t> parseHttpDate(std::string_view s) noexcept;

// Builds an opaque strong entity tag from numbers, as lower-case hex fields
// joined by "-", and an optional closing word: "1f-2a03-...-gz".
class EntityTagText {
public:
    EntityTagText() noexcept { buf_[len_++] = '"'; }
    EntityTagText& field(std::uint64_t v) noexcept;
    EntityTagText& word(std::string_view w) noexcept;
    // The tag with its closing quote.
    std::string_view view() noexcept {
        buf_[len_] = '"';
        return {buf_.data(), len_ + 1};
    }

private:
    void put(char c) noexcept {
        if (len_ + 1 < buf_.size()) { // room for the closing quote stays
            buf_[len_++] = c;
        }
    }
    std::array<char, 192> buf_{};
    std::size_t len_ = 0;
};

} // namespace lumbra::http
