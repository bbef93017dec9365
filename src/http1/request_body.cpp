/*
 * Steps over a request body with a small state machine that can stop at any byte and resume on the
 * next call. A start call picks the first state; skip() then loops, consuming data in whatever
 * pieces arrive but framing lines only once they are whole, with parseChunkSizeLine() reading the
 * sizes. State, bytes left and remaining budget carry over between calls, so one object serves one
 * body at a time.
 */
#include "http1/request_body.hpp"

#include "common/text.hpp"
#include "http/header_tokens.hpp"

#include <algorithm>

namespace lumbra::http {

bool parseChunkSizeLine(std::string_view line, std::uint64_t& size) noexcept {
    std::size_t i = 0;
    std::uint64_t v = 0;
    while (i < line.size() && text::hexDigitValue(line[i]) >= 0) {
        // A sixteenth digit is refused, leading zeros counted too, so v stays below 2^60 and
        // cannot overflow.
        if (i == 15) {
            return false;
        }
        v = v * 16 + static_cast<std::uint64_t>(text::hexDigitValue(line[i]));
        ++i;
    }
    if (i == 0) {
        return false;
    }
    std::string_view ext = line.substr(i);
    while (!ext.empty() && (ext.front() == ' ' || ext.front() == '\t')) {
        ext.remove_prefix(1);
    }
    // "1a x" is refused here, while "1a ;x" goes on to the next check.
    if (!ext.empty() && ext.front() != ';') {
        return false;
    }
    if (!isFieldValue(ext)) {
        return false;
    }
    size = v;
    return true;
}

void RequestBodySkipper::startLength(std::uint64_t length) noexcept {
    state_ = length > 0 ? State::Length : State::None;
    left_ = length;
}

void RequestBodySkipper::startChunked(std::uint64_t budget) noexcept {
    state_ = State::ChunkSize;
    budget_ = budget;
    left_ = 0;
}

RequestBodySkipper::Status RequestBodySkipper::skip(std::string_view buf,
                                                    std::size_t& consumed) noexcept {
    consumed = 0;
    for (;;) {
        const std::string_view rest = buf.substr(consumed);
        switch (state_) {
        case State::None:
            return Status::Done;
        case State::Length:
        case State::ChunkData: {
            // The minimum is taken in 64 bits, so narrowing loses nothing: the result is at most
            // rest.size().
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), left_));
            consumed += n;
            left_ -= n;
            if (left_ > 0) {
                return Status::NeedMore;
            }
            state_ = state_ == State::Length ? State::None : State::ChunkDataEnd;
            break;
        }
        case State::ChunkDataEnd:
            if (rest.size() < 2) {
                // A single byte that is not CR can already be refused; a lone CR waits for its LF.
                return rest.empty() || rest[0] == '\r' ? Status::NeedMore : Status::Bad;
            }
            if (rest[0] != '\r' || rest[1] != '\n') {
                return Status::Bad;
            }
            consumed += 2;
            state_ = State::ChunkSize;
            break;
        case State::ChunkSize:
        case State::Trailer: {
            const std::size_t lf = rest.substr(0, kMaxChunkLine).find('\n');
            if (lf == std::string_view::npos) {
                return rest.size() >= kMaxChunkLine ? Status::Bad : Status::NeedMore;
            }
            // Chunked framing lines end in CRLF, nothing else.
            if (lf == 0 || rest[lf - 1] != '\r') {
                return Status::Bad;
            }
            const std::string_view line = rest.substr(0, lf - 1);
            // Checking the budget before subtracting keeps it from wrapping below zero.
            if (line.find('\r') != std::string_view::npos || lf + 1 > budget_) {
                return Status::Bad;
            }
            budget_ -= lf + 1;
            consumed += lf + 1;
            if (state_ == State::Trailer) {
                if (line.empty()) {
                    state_ = State::None;
                    return Status::Done;
                }
                if (!isFieldValue(line)) {
                    return Status::Bad;
                }
                break;
            }
            std::uint64_t size = 0;
            if (!parseChunkSizeLine(line, size) || size > budget_) {
                return Status::Bad;
            }
            // The whole chunk is charged before its data arrives: with a budget of 100, the line
            // "40" and its CRLF leave 96, and its 64 bytes leave 32.
            budget_ -= size;
            if (size == 0) {
                state_ = State::Trailer;
            } else {
                state_ = State::ChunkData;
                left_ = size;
            }
            break;
        }
        }
    }
}

} // namespace lumbra::http
