#include "http/body_cursor.hpp"

#include <algorithm>
#include <limits>

namespace lumbra::http {

const Body BodyCursor::kEmpty{};

void BodyCursor::start(const Body& body, std::optional<std::uint64_t> limit) noexcept {
    body_ = &body;
    part_ = 0;
    partOffset_ = 0;
    limited_ = limit.has_value();
    left_ = limit.value_or(0);
    short_ = false;
    skipFinishedParts();
}

void BodyCursor::skipFinishedParts() noexcept {
    const auto parts = body_->parts();
    while (part_ < parts.size() && parts[part_].kind != Body::Part::Kind::Source &&
           partOffset_ >= parts[part_].length) {
        ++part_;
        partOffset_ = 0;
    }
}

BodyCursor::Slice BodyCursor::peek(std::size_t max) const noexcept {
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

void BodyCursor::consume(std::size_t n) noexcept {
    partOffset_ += n;
    if (limited_) {
        left_ -= std::min<std::uint64_t>(n, left_);
    }
    skipFinishedParts();
}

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

bool BodyCursor::finished() const noexcept {
    const State s = peek(1).state;
    return s == State::Done || s == State::Short;
}

std::optional<std::uint64_t> BodyCursor::left() const noexcept {
    if (!limited_) {
        return std::nullopt;
    }
    return left_;
}

} // namespace lumbra::http
