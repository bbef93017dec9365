/*
 * Sizes up and recycles the buffers of one HTTP/2 stream record. reset() returns the record to its
 * unused state through dropRequest() and dropResponseFields(), which keep small buffers for reuse
 * and free large ones, so one big request does not pin its memory.
 */
#include "http2/http2_stream.hpp"

#include <utility>

namespace lumbra::http {
namespace {

// Buffers of a record up to these sizes are kept for the next request;
// larger ones are given back at once.
constexpr std::size_t kKeepText = 4096;
constexpr std::size_t kKeepFields = 64;
constexpr std::size_t kKeepResponseFields = 4096;

template <typename T> void clearKeepingSmall(T& buffer, std::size_t keep) noexcept {
    if (buffer.capacity() > keep) {
        // Swapping with an empty temporary frees the storage, which clear() would leave allocated:
        // a text capacity of 5000 is freed, one of 4096 stays.
        T().swap(buffer);
    } else {
        buffer.clear();
    }
}

void clearFields(Fields& f) noexcept {
    if (f.storageBytes() > kKeepResponseFields) {
        f = Fields();
    } else {
        f.clear();
    }
}

} // namespace

// Counts capacity, not size, because cleared buffers still occupy memory.
std::size_t Http2Stream::headerMemory() const noexcept {
    return text.capacity() + refs.capacity() * sizeof(FieldRef) +
           views.capacity() * sizeof(HeaderField) + decodedPath.capacity() +
           exchange.finishLine().capacity();
}

void Http2Stream::dropRequest() noexcept {
    clearKeepingSmall(text, kKeepText);
    clearKeepingSmall(refs, kKeepFields);
    clearKeepingSmall(views, kKeepFields);
    clearKeepingSmall(decodedPath, kKeepText);
}

void Http2Stream::dropResponseFields() noexcept {
    clearFields(exchange.header());
}

void Http2Stream::reset() noexcept {
    id = 0;
    inUse = false;
    dropRequest();
    clearRequestFields();
    headerBytes = 0;
    check.reset();
    malformed = false;
    rejected = false;
    charged = 0;
    waiting = false;
    holdsFile = false;
    dropResponseFields();
    clearKeepingSmall(exchange.finishLine(), kKeepText);
    exchange.reset();
    cursor.clear();
    // Freed whatever its size, unlike the buffers above.
    std::vector<std::byte>().swap(sourceBuf);
    sourcePos = 0;
    sourceLen = 0;
    pacer.stop();
}

} // namespace lumbra::http
