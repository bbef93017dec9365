#pragma once

// Shared pieces of the fuzz targets: failing loudly on a broken invariant,
// reading options off the front of an input, in-memory files, and a
// handler that answers every request with a body the target can predict.

#include "common/file_handle.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra::fuzz {

// Prints what broke (and a short, escaped excerpt of `detail`) and aborts,
// so the fuzzer records the input as a crash.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
    if (!ok) {
        fail(what, detail);
    }
}

// Sends the process-wide log to /dev/null (archive warnings, handler
// messages) so fuzzing output stays readable. Idempotent.
void silenceLog();

std::string_view asText(const std::uint8_t* data, std::size_t size) noexcept;

// Reads option bytes off the front of an input; missing bytes read as 0.
class Input {
public:
    explicit Input(std::string_view bytes) noexcept : rest_(bytes) {}

    std::uint8_t byte() noexcept;
    std::string_view rest() const noexcept { return rest_; }

private:
    std::string_view rest_;
};

// Piece sizes (1 or more) for handing a byte stream over in parts, from a
// seed byte: 0 gives everything at once, other seeds cycle through a short
// pattern of small and odd sizes.
class ChunkPlan {
public:
    explicit ChunkPlan(std::uint8_t seed) noexcept : seed_(seed) {}
    std::size_t next() noexcept;

private:
    std::uint8_t seed_;
    std::size_t step_ = 0;
};

// An anonymous in-memory regular file, reached through /proc/self/fd so the
// code under test opens it by name like any archive.
class MemFile {
public:
    MemFile();
    ~MemFile();
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    // Replaces the whole content.
    void assign(std::string_view bytes);
    const std::string& path() const noexcept { return path_; }
    // A fresh descriptor of the same file, owned by the caller.
    FileHandle duplicate() const;

private:
    int fd_ = -1;
    std::string path_;
};

// The bytes of `n` positions of a fixed pseudo-random pattern (a file
// body whose every range is recognisable).
std::string patternBytes(std::size_t n);

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool isValidUtf8(std::string_view s) noexcept;

// The little-endian 32-bit value at `at` (the caller checks the bounds).
inline std::uint32_t le32(std::string_view s, std::size_t at) noexcept {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v |= std::uint32_t{static_cast<unsigned char>(s[at + i])} << (8 * i);
    }
    return v;
}

// A handler whose answers a target can predict: every request gets a body
// made of a marker with its sequence number, the path, and a range of a
// patterned file. The path steers it: "big" asks for a range larger than
// the connection's inline and chunk sizes, "close" adds "Connection: close",
// "nocontent" answers 204.
class PredictableService {
public:
    struct Call {
        bool head = false;
        int status = 200;
        std::string body;       // what a client must receive (empty for HEAD and 204)
        std::size_t length = 0; // the body's length, HEAD included (0 for 204)
    };

    PredictableService();

    void serve(http::ResponseWriter& w, const http::Request& r);

    // The marker that starts every body: "\x02<seq>\x03".
    static std::string marker(std::size_t seq);

    const std::vector<Call>& calls() const noexcept { return calls_; }
    void reset() noexcept { calls_.clear(); }

private:
    MemFile file_;
    std::string fileBytes_;
    std::vector<Call> calls_;
};

// Replaces the value of every "Date: " line with "*", so answers taken at
// different times compare equal.
std::string maskDates(std::string_view s);

} // namespace lumbra::fuzz
