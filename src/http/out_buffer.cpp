#include "http/out_buffer.hpp"

#include <algorithm>

namespace lumbra::http {
namespace {

// Spare buffers each worker thread keeps for its connections, and the
// largest output buffer worth keeping.
constexpr std::size_t kSpareBuffers = 64;
constexpr std::size_t kMaxSpareOutput = std::size_t{32} * 1024;

struct SpareBuffers {
    std::vector<std::vector<char>> input;
    std::vector<OutBuffer> output;
};

SpareBuffers& spareBuffers() noexcept {
    thread_local SpareBuffers spares;
    return spares;
}

// Whether one more spare fits without allocating: the room is reserved the
// first time, so keeping a buffer can never fail half-way.
template <typename T> bool hasRoom(std::vector<T>& spare) noexcept {
    if (spare.capacity() == 0) {
        try {
            spare.reserve(kSpareBuffers);
        } catch (...) {
            return false;
        }
    }
    return spare.size() < std::min(spare.capacity(), kSpareBuffers);
}

} // namespace

void OutBuffer::grow(std::size_t n) {
    const std::size_t cap = std::max({cap_ * 2, size_ + n, std::size_t{1024}});
    auto fresh = std::make_unique_for_overwrite<char[]>(cap);
    if (size_ > 0) {
        std::memcpy(fresh.get(), data_.get(), size_);
    }
    data_ = std::move(fresh);
    cap_ = cap;
}

void takeInput(std::vector<char>& in) {
    auto& spare = spareBuffers().input;
    if (!spare.empty()) {
        in = std::move(spare.back());
        spare.pop_back();
    } else {
        in.resize(kInitialReadBuffer);
    }
}

void giveInput(std::vector<char>& in) noexcept {
    auto& spare = spareBuffers().input;
    if (in.size() == kInitialReadBuffer && hasRoom(spare)) {
        spare.push_back(std::move(in));
    }
    in = std::vector<char>();
}

void takeOutput(OutBuffer& out) noexcept {
    auto& spare = spareBuffers().output;
    if (!spare.empty()) {
        out = std::move(spare.back());
        spare.pop_back();
    }
}

void giveOutput(OutBuffer& out) noexcept {
    auto& spare = spareBuffers().output;
    if (out.capacity() <= kMaxSpareOutput && hasRoom(spare)) {
        out.clear();
        spare.push_back(std::move(out));
    }
    out = OutBuffer();
}

} // namespace lumbra::http
