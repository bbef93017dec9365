#pragma once

// Inflation of a stored raw deflate stream, the slow path for clients that
// accept neither gzip nor deflate. zlib stays behind this header.

#include "common/file_handle.hpp"
#include "common/result.hpp"
#include "http/response_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct z_stream_s;

namespace lumbra {

// Owns one raw-deflate decoder (no zlib or gzip framing). Move-only; the
// decoder state is released in the destructor and nowhere else.
class Inflater {
public:
    struct Progress {
        std::size_t consumed = 0;    // input bytes used
        std::size_t produced = 0;    // output bytes written, valid even with an error
        bool end = false;            // the stream's final block is complete
        const char* error = nullptr; // set when the stream cannot go on
    };

    Inflater() noexcept;
    Inflater(Inflater&&) noexcept;
    Inflater& operator=(Inflater&&) noexcept;
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater();

    // Decodes from `in` into `out`, continuing the stream of earlier calls.
    // Bytes decoded before a fault are reported along with the error text
    // ("inflate: corrupt data", "inflate: out of memory"). After the end or
    // an error further calls consume and produce nothing.
    Progress run(std::span<const std::byte> in, std::span<std::byte> out);

private:
    struct Release {
        void operator()(z_stream_s* s) const noexcept;
    };
    const char* start();

    std::unique_ptr<z_stream_s, Release> stream_;
    bool end_ = false;
    const char* error_ = nullptr;
};

// A body part producing the decoded bytes of the raw deflate stream stored
// at [offset, offset + size) of the body's file, never more than `limit`
// bytes. The file is read in chunks of at most 64 KiB, so memory stays
// bounded whatever the entry's size. A read error, a short file or corrupt
// data ends the body with an error, after the bytes decoded before it
// ("inflate: unexpected end of data" when the stored bytes run out before
// the stream ends).
class InflateSource final : public http::BodySource {
public:
    static constexpr std::size_t kChunk = 64 * 1024;
    // Stored bytes one read may inflate without output before it returns
    // kAgain.
    static constexpr std::size_t kInputPerRead = 4 * kChunk;

    InflateSource(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) noexcept
        : offset_(offset), size_(size), limit_(limit) {}

    Result<std::size_t> read(const FileHandle& file, std::span<std::byte> out) override;

private:
    std::uint64_t offset_;
    std::uint64_t size_;
    std::uint64_t limit_;
    std::uint64_t fetched_ = 0;  // stored bytes read from the file so far
    std::uint64_t produced_ = 0; // decoded bytes handed out so far
    std::unique_ptr<std::byte[]> in_;
    std::size_t inPos_ = 0;
    std::size_t inLen_ = 0;
    Inflater inflater_;
    const char* pending_ = nullptr; // an error to report after the bytes before it
    bool done_ = false;
};

} // namespace lumbra
