#pragma once

// Walks a response Body for a transport: hands out the next slice (inline
// bytes, a file range or the generated part) up to a limit, never past the
// bytes the head announced, and says once when the body came up short.
// The transport only chooses how a slice reaches the socket.

#include "common/result.hpp"
#include "http/response_writer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lumbra::http {

class BodyCursor {
public:
    enum class State : std::uint8_t {
        Bytes,  // inline bytes: `bytes`
        File,   // `length` bytes of the body's file at `offset`
        Source, // the generated part: call readSource
        Done,   // everything announced was handed out
        Short,  // the body ended before what the head announced
    };
    struct Slice {
        State state = State::Done;
        std::string_view bytes;
        std::uint64_t offset = 0;
        std::size_t length = 0;
    };

    // Starts at the first part of `body` (which must outlive the walk) and
    // hands out at most `limit` bytes; without a limit, until the parts end.
    void start(const Body& body, std::optional<std::uint64_t> limit) noexcept;
    // Forgets the body.
    void clear() noexcept { start(kEmpty, 0); }

    // The next slice, of at most `max` bytes (max > 0). Does not advance.
    Slice peek(std::size_t max) const noexcept;
    // `n` bytes of the current Bytes or File slice were handed over.
    void consume(std::size_t n) noexcept;
    // Fills the front of `out` from the generated part, never past the
    // limit. 0: that part has ended and the walk moves on. kAgain: nothing
    // yet, the part goes on; call again on a later turn. An error ends the
    // body short.
    std::size_t readSource(std::span<std::byte> out) noexcept;
    static constexpr std::size_t kAgain = BodySource::kAgain;
    // The file gave fewer bytes than a File slice asked for.
    void markShort() noexcept { short_ = true; }

    // Nothing follows after `n` more bytes of the current slice.
    bool endsAfter(std::size_t n) const noexcept;
    bool finished() const noexcept;
    // The body failed, or its parts ended before the announced length.
    bool isShort() const noexcept { return peek(1).state == State::Short; }
    // Bytes still allowed; none when the body has no announced length.
    std::optional<std::uint64_t> left() const noexcept;

private:
    static const Body kEmpty;

    void skipFinishedParts() noexcept;

    const Body* body_ = &kEmpty;
    std::size_t part_ = 0;
    std::uint64_t partOffset_ = 0;
    bool limited_ = false;
    std::uint64_t left_ = 0;
    bool short_ = false;
};

// The walk itself is inline: it runs several times for every response.

inline void BodyCursor::start(const Body& body, std::optional<std::uint64_t> limit) noexcept {
    body_ = &body;
    part_ = 0;
    partOffset_ = 0;
    limited_ = limit.has_value();
    left_ = limit.value_or(0);
    short_ = false;
    skipFinishedParts();
}

inline void BodyCursor::skipFinishedParts() noexcept {
    const auto parts = body_->parts();
    while (part_ < parts.size() && parts[part_].kind != Body::Part::Kind::Source &&
           partOffset_ >= parts[part_].length) {
        ++part_;
        partOffset_ = 0;
    }
}

inline BodyCursor::Slice BodyCursor::peek(std::size_t max) const noexcept {
    Slice s;
    if (short_) {
        s.state = State::Short;
        return s;
    }
    if (limited_ && left_ == 0) {
        return s; // Done
    }
    const auto parts = body_->parts();
    if (part_ >= parts.size()) {
        s.state = limited_ ? State::Short : State::Done;
        return s;
    }
    const Body::Part& p = parts[part_];
    if (p.kind == Body::Part::Kind::Source) {
        s.state = State::Source;
        return s;
    }
    std::uint64_t n = std::min<std::uint64_t>(p.length - partOffset_, max);
    if (limited_) {
        n = std::min(n, left_);
    }
    s.length = static_cast<std::size_t>(n);
    if (p.kind == Body::Part::Kind::Bytes) {
        s.state = State::Bytes;
        s.bytes = body_->bytes(p).substr(static_cast<std::size_t>(partOffset_), s.length);
    } else {
        s.state = State::File;
        s.offset = p.offset + partOffset_;
    }
    return s;
}

inline void BodyCursor::consume(std::size_t n) noexcept {
    partOffset_ += n;
    if (limited_) {
        left_ -= std::min<std::uint64_t>(n, left_);
    }
    skipFinishedParts();
}

inline bool BodyCursor::finished() const noexcept {
    const State s = peek(1).state;
    return s == State::Done || s == State::Short;
}

} // namespace lumbra::http
