#pragma once

// The output buffer of an HTTP/1 connection and the spare buffers each
// worker thread keeps. A connection waiting for its next request holds no
// read or output buffer: it hands them to its thread's spares and takes them
// back when data arrives, so idle connections cost little memory and busy
// ones allocate nothing per request. Connections stay on one thread, so the
// spares need no locking.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbra::http {

// Bytes waiting to be written: heads, inline body bytes and small file
// ranges read in place. Unlike std::string, room for a file range is handed
// out uninitialised, since pread fills it at once.
class OutBuffer {
public:
    OutBuffer() = default;
    OutBuffer(OutBuffer&& o) noexcept
        : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)),
          cap_(std::exchange(o.cap_, 0)) {}
    OutBuffer& operator=(OutBuffer&& o) noexcept {
        data_ = std::move(o.data_);
        size_ = std::exchange(o.size_, 0);
        cap_ = std::exchange(o.cap_, 0);
        return *this;
    }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return cap_; }
    bool empty() const noexcept { return size_ == 0; }
    char* data() noexcept { return data_.get(); }
    void clear() noexcept { size_ = 0; }
    // Drops bytes from the end (n <= size()).
    void truncate(std::size_t n) noexcept { size_ = n; }

    // n more bytes at the end, uninitialised; the pointer is to the first.
    char* extend(std::size_t n) {
        if (cap_ - size_ < n) {
            grow(n);
        }
        char* p = data_.get() + size_;
        size_ += n;
        return p;
    }
    void append(std::string_view s) {
        if (!s.empty()) {
            std::memcpy(extend(s.size()), s.data(), s.size());
        }
    }
    void push_back(char c) { *extend(1) = c; }

private:
    void grow(std::size_t n);

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

// The usual size of a read buffer.
inline constexpr std::size_t kInitialReadBuffer = std::size_t{8} * 1024;

// Spare buffers each worker thread keeps for its connections, and the
// largest output buffer worth keeping. Taking and giving happen at every
// request of a keep-alive connection, so they stay inline.
inline constexpr std::size_t kSpareBuffers = 64;
inline constexpr std::size_t kMaxSpareOutput = std::size_t{32} * 1024;

struct SpareBuffers {
    std::vector<std::vector<char>> input;
    std::vector<OutBuffer> output;
    // Room for kSpareBuffers of each, reserved once, so that keeping a
    // buffer never allocates and never fails half-way.
    bool reserved = false;
    bool reserve() noexcept;
};
// Defined in out_buffer.cpp: an inline thread_local of a type with a
// destructor gets one initialiser per object file from MinGW's compiler,
// which the linker then rejects as defined twice.
extern thread_local SpareBuffers tSpareBuffers;

// A read buffer of the usual size from the thread's spares, or a new one.
inline void takeInput(std::vector<char>& in) {
    auto& spare = tSpareBuffers.input;
    if (!spare.empty()) {
        in = std::move(spare.back());
        spare.pop_back();
    } else {
        in.resize(kInitialReadBuffer);
    }
}

// Gives a read buffer back (kept only at the usual size); `in` is left empty.
inline void giveInput(std::vector<char>& in) noexcept {
    SpareBuffers& s = tSpareBuffers;
    if (in.size() == kInitialReadBuffer && (s.reserved || s.reserve()) &&
        s.input.size() < kSpareBuffers) {
        s.input.push_back(std::move(in));
    }
    in = std::vector<char>();
}

// An output buffer from the spares, if there is one.
inline void takeOutput(OutBuffer& out) noexcept {
    auto& spare = tSpareBuffers.output;
    if (!spare.empty()) {
        out = std::move(spare.back());
        spare.pop_back();
    }
}

// Gives an output buffer back (kept only when small); `out` is left empty.
inline void giveOutput(OutBuffer& out) noexcept {
    SpareBuffers& s = tSpareBuffers;
    if (out.capacity() <= kMaxSpareOutput && (s.reserved || s.reserve()) &&
        s.output.size() < kSpareBuffers) {
        out.clear();
        s.output.push_back(std::move(out));
    }
    out = OutBuffer();
}

} // namespace lumbra::http
