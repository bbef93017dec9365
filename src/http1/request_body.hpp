#pragma once

// Skips an HTTP/1 request body that follows a head already answered: a
// Content-Length body or a chunked one, read off the connection's buffer
// piece by piece and dropped. Chunked framing is checked strictly (CRLF line
// ends, chunk sizes of at most 15 hex digits, extensions and trailers
// without control characters) and bounded by a budget, since a connection
// whose framing cannot be trusted must not be used again.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumbra::http {

// Longest chunk-size or trailer line accepted while skipping a chunked body.
inline constexpr std::size_t kMaxChunkLine = 4096;

class RequestBodySkipper {
public:
    enum class Status : std::uint8_t { Done, NeedMore, Bad };

    // Nothing to skip.
    void stop() noexcept { state_ = State::None; }
    void startLength(std::uint64_t length) noexcept;
    // A chunked body whose framing and data may take at most `budget` bytes.
    void startChunked(std::uint64_t budget) noexcept;
    bool active() const noexcept { return state_ != State::None; }

    // Drops what belongs to the body from the front of `buf`; `consumed`
    // says how much. Done: the body is over and the next request starts at
    // buf[consumed]. NeedMore: more bytes are needed; what was not consumed
    // (a partial line) must be offered again with what follows. Bad: the
    // framing is broken or over budget.
    Status skip(std::string_view buf, std::size_t& consumed) noexcept;

private:
    enum class State : std::uint8_t { None, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer };

    State state_ = State::None;
    std::uint64_t left_ = 0;
    std::uint64_t budget_ = 0;
};

// chunk-size [ chunk-ext ]: at most 15 hex digits (so sizes stay far from
// overflow), then nothing or white space and ";" extensions without CTLs.
bool parseChunkSizeLine(std::string_view line, std::uint64_t& size) noexcept;

} // namespace lumbra::http
