/*
 * Pulls generated bytes from the body's source and tells a transport whether more follows the
 * current slice. A source that returns 0 ends its part and the walk moves on, while an error or a
 * missing source sets the flag that makes peek report Short.
 */
#include "http/body_cursor.hpp"

#include <algorithm>
#include <limits>

namespace lumbra::http {

const Body BodyCursor::kEmpty{};

std::size_t BodyCursor::readSource(std::span<std::byte> out) noexcept {
    const auto parts = body_->parts();
    BodySource* src = body_->source();
    if (part_ >= parts.size() || parts[part_].kind != Body::Part::Kind::Source) {
        return 0;
    }
    if (src == nullptr) {
        short_ = true;
        return 0;
    }
    if (limited_) {
        out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_)));
    }
    // The source is not asked here, so this 0 leaves the part open.
    if (out.empty()) {
        return 0;
    }
    auto got = src->read(body_->file(), out);
    if (!got) {
        short_ = true;
        return 0;
    }
    if (*got == kAgain) {
        return kAgain;
    }
    if (*got == 0) {
        ++part_;
        partOffset_ = 0;
        skipFinishedParts();
        return 0;
    }
    // Since out was already cut to left_, this bound also keeps the subtraction from wrapping.
    const std::size_t n = std::min(*got, out.size());
    if (limited_) {
        left_ -= n;
    }
    return n;
}

bool BodyCursor::endsAfter(std::size_t n) const noexcept {
    if (limited_) {
        return n >= left_;
    }
    const auto parts = body_->parts();
    if (part_ >= parts.size()) {
        return true;
    }
    const Body::Part& p = parts[part_];
    return p.kind != Body::Part::Kind::Source && n >= p.length - partOffset_ &&
           part_ + 1 == parts.size();
}

std::optional<std::uint64_t> BodyCursor::left() const noexcept {
    if (!limited_) {
        return std::nullopt;
    }
    return left_;
}

} // namespace lumbra::http
