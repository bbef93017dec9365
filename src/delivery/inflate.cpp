#include "delivery/inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>

namespace lumbra {
namespace {

const char kCorrupt[] = "inflate: corrupt data";
const char kNoMemory[] = "inflate: out of memory";
const char kShort[] = "inflate: unexpected end of data";

// zlib counts in uInt; larger spans are handled over several calls.
uInt clampCount(std::size_t n) noexcept {
    return static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
}

} // namespace

void Inflater::Release::operator()(z_stream_s* s) const noexcept {
    ::inflateEnd(s);
    delete s;
}

Inflater::Inflater() noexcept = default;
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;
Inflater::~Inflater() = default;

Result<void> Inflater::start() {
    // The z_stream lives on the heap: zlib's state points back at it, so it
    // must not move once initialised.
    auto* s = new (std::nothrow) z_stream{};
    if (s == nullptr) {
        return makeError(kNoMemory);
    }
    s->zalloc = Z_NULL;
    s->zfree = Z_NULL;
    s->opaque = Z_NULL;
    s->next_in = Z_NULL;
    s->avail_in = 0;
    // Negative window bits: a raw deflate stream without zlib or gzip framing.
    int rc = ::inflateInit2(s, -MAX_WBITS);
    if (rc != Z_OK) {
        delete s; // never initialised, so there is nothing for inflateEnd
        return makeError(rc == Z_MEM_ERROR ? kNoMemory : kCorrupt);
    }
    stream_.reset(s);
    return {};
}

Result<Inflater::Progress> Inflater::run(std::span<const std::byte> in,
                                         std::span<std::byte> out) {
    Progress p;
    if (end_) {
        p.end = true;
        return p;
    }
    if (!stream_) {
        auto started = start();
        if (!started) {
            return started.error();
        }
    }
    z_stream* s = stream_.get();
    const uInt inCount = clampCount(in.size());
    const uInt outCount = clampCount(out.size());
    // zlib's input pointer is not const-qualified unless ZLIB_CONST; it only reads.
    s->next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(in.data()));
    s->avail_in = inCount;
    s->next_out = reinterpret_cast<Bytef*>(out.data());
    s->avail_out = outCount;
    int rc = ::inflate(s, Z_NO_FLUSH);
    p.consumed = inCount - s->avail_in;
    p.produced = outCount - s->avail_out;
    s->next_in = Z_NULL;
    s->avail_in = 0;
    s->next_out = Z_NULL;
    s->avail_out = 0;
    switch (rc) {
    case Z_STREAM_END:
        end_ = true;
        p.end = true;
        return p;
    case Z_OK:
    case Z_BUF_ERROR: // no progress possible with these buffers; not fatal
        return p;
    case Z_MEM_ERROR:
        return makeError(kNoMemory);
    default: // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
        return makeError(kCorrupt);
    }
}

Result<std::size_t> InflateSource::read(const FileHandle& file, std::span<std::byte> out) {
    if (done_ || out.empty()) {
        return std::size_t{0};
    }
    if (produced_ >= limit_) {
        done_ = true;
        return std::size_t{0};
    }
    const auto room =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), limit_ - produced_));
    if (!in_) {
        in_.reset(new (std::nothrow) std::byte[kChunk]);
        if (!in_) {
            done_ = true;
            return makeError(kNoMemory);
        }
    }
    // Each pass reads input, consumes it, produces output or ends, so the
    // loop runs at most once per stored chunk plus a bounded number of
    // passes over a chunk.
    for (;;) {
        if (inPos_ == inLen_ && fetched_ < size_) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size_ - fetched_));
            auto n = file.pread(std::span(in_.get(), want), offset_ + fetched_);
            if (!n) {
                done_ = true;
                return std::move(n).error();
            }
            if (*n == 0) {
                done_ = true;
                return makeError(kShort);
            }
            fetched_ += *n;
            inPos_ = 0;
            inLen_ = *n;
        }
        auto step = inflater_.run(std::span<const std::byte>(in_.get() + inPos_, inLen_ - inPos_),
                                  out.first(room));
        if (!step) {
            done_ = true;
            return std::move(step).error();
        }
        inPos_ += step->consumed;
        produced_ += step->produced;
        if (step->end) {
            done_ = true;
        }
        if (step->produced > 0) {
            return step->produced;
        }
        if (step->end) {
            return std::size_t{0};
        }
        if (step->consumed == 0) {
            if (inPos_ == inLen_ && fetched_ == size_) {
                // The stored bytes ran out before the stream's final block.
                done_ = true;
                return makeError(kShort);
            }
            if (inPos_ != inLen_) {
                // Input and room both available yet nothing moved.
                done_ = true;
                return makeError(kCorrupt);
            }
        }
    }
}

} // namespace lumbra
