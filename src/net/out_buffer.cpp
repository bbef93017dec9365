/*
 * Allocates for the inline buffer calls: output storage that must grow, and the room in each
 * thread's spare lists.
 */
#include "net/out_buffer.hpp"

#include <algorithm>

namespace lumbra::http {

thread_local SpareBuffers tSpareBuffers;

void OutBuffer::grow(std::size_t n) {
    // A full 1024-byte buffer asked for 10 more gets 2048; a request beyond double gets exactly
    // what it needs.
    const std::size_t cap = std::max({cap_ * 2, size_ + n, std::size_t{1024}});
    auto fresh = std::make_unique_for_overwrite<char[]>(cap);
    if (size_ > 0) {
        std::memcpy(fresh.get(), data_.get(), size_);
    }
    data_ = std::move(fresh);
    cap_ = cap;
}

bool SpareBuffers::reserve() noexcept {
    try {
        input.reserve(kSpareBuffers);
        output.reserve(kSpareBuffers);
    } catch (...) {
        return false;
    }
    reserved = true;
    return true;
}

} // namespace lumbra::http
