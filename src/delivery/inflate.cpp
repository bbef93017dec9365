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

const char* Inflater::start() {
    // The z_stream lives on the heap: zlib's state points back at it, so it
    // must not move once initialised.
    auto* s = new (std::nothrow) z_stream{};
    if (s == nullptr) {
        return kNoMemory;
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
        return rc == Z_MEM_ERROR ? kNoMemory : kCorrupt;
    }
    stream_.reset(s);
    return nullptr;
}

Inflater::Progress Inflater::run(std::span<const std::byte> in, std::span<std::byte> out) {
    Progress p;
    if (end_ || error_ != nullptr) {
        p.end = end_;
        p.error = error_;
        return p;
    }
    if (!stream_) {
        error_ = start();
        if (error_ != nullptr) {
            p.error = error_;
            return p;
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
    const int rc = ::inflate(s, Z_NO_FLUSH);
    p.consumed = inCount - s->avail_in;
    p.produced = outCount - s->avail_out;
    s->next_in = Z_NULL;
    s->avail_in = 0;
    s->next_out = Z_NULL;
    s->avail_out = 0;
    switch (rc) {
    case Z_STREAM_END:
        end_ = true;
        break;
    case Z_OK:
    case Z_BUF_ERROR: // no progress possible with these buffers; not a fault
        break;
    case Z_MEM_ERROR:
        error_ = kNoMemory;
        break;
    default: // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
        error_ = kCorrupt;
        break;
    }
    p.end = end_;
    p.error = error_;
    return p;
}

Result<std::size_t> InflateSource::read(const FileHandle& file, std::span<std::byte> out) {
    if (produced_ >= limit_) {
        // Every announced byte is out: a fault zlib met in the data after
        // them (in the same call) does not make this body incomplete.
        pending_ = nullptr;
    }
    if (pending_ != nullptr) {
        const char* e = pending_;
        pending_ = nullptr;
        done_ = true;
        return makeError(e);
    }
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
    // Each pass reads a chunk, consumes input, produces output or ends; a
    // pass that does none of these is a fault. Input that yields nothing
    // (empty blocks) is taken only up to kInputPerRead per call, so one call
    // never keeps the worker from its other connections for long.
    std::size_t taken = 0;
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
        const auto step = inflater_.run(
            std::span<const std::byte>(in_.get() + inPos_, inLen_ - inPos_), out.first(room));
        inPos_ += step.consumed;
        produced_ += step.produced;
        if (step.end) {
            done_ = true;
        }
        if (step.error != nullptr) {
            if (step.produced > 0) {
                pending_ = step.error; // hand over the good bytes first
                return step.produced;
            }
            done_ = true;
            return makeError(step.error);
        }
        if (step.produced > 0) {
            return step.produced;
        }
        if (step.end) {
            return std::size_t{0};
        }
        taken += step.consumed;
        if (taken >= kInputPerRead) {
            return kAgain;
        }
        if (step.consumed == 0) {
            done_ = true;
            // Either the stored bytes ran out before the stream's final
            // block, or input and room were both there and nothing moved.
            return makeError(inPos_ == inLen_ ? kShort : kCorrupt);
        }
    }
}

} // namespace lumbra
