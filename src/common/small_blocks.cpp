/*
 * Keeps freed blocks in per-thread lists, one list for each of eight sizes, and takes larger
 * blocks straight from malloc. A header in front of each block records its class; allocation
 * writes it, and reallocate and release read it to choose between list and heap. The lists are
 * thread_local, so they need no lock. Under a sanitizer the same four functions only wrap the C
 * heap.
 */
#include "common/small_blocks.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Under a sanitizer every block goes to the heap, which then sees each
// use and free.
#if defined(__SANITIZE_ADDRESS__)
#define LUMBRA_SMALL_BLOCKS_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define LUMBRA_SMALL_BLOCKS_HEAP 1
#endif
#endif

namespace lumbra::small_blocks {

#ifdef LUMBRA_SMALL_BLOCKS_HEAP

void* allocate(std::size_t size) noexcept {
    // malloc(0) may return null, which a caller would take for exhausted memory, so at least one
    // byte is asked for.
    return std::malloc(size == 0 ? 1 : size);
}
void* allocateZeroed(std::size_t count, std::size_t size) noexcept {
    if (size != 0 && count > SIZE_MAX / size) {
        return nullptr;
    }
    return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}
void* reallocate(void* p, std::size_t size) noexcept {
    return std::realloc(p, size == 0 ? 1 : size);
}
void release(void* p) noexcept {
    std::free(p);
}

#else

namespace {

// A header in front of every block says its class, so that release needs
// no size; it keeps the block 16-byte aligned.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kClasses = 8; // 64 bytes to 8 KiB, doubling
constexpr std::size_t kSmallest = 64;
constexpr std::uint32_t kHeap = 0xFFFFFFFF; // larger: straight from the heap
// Spare bytes kept per class and thread.
constexpr std::size_t kKeepBytes = 64 * 1024;

// From 64 << 0 = 64 for class 0 to 64 << 7 = 8192 for class 7.
constexpr std::size_t classSize(std::size_t c) noexcept {
    return kSmallest << c;
}

struct Header {
    std::uint32_t cls;
};
static_assert(sizeof(Header) <= kHeader);

// The link lies in the first bytes of the freed block itself, so a list needs no memory of its
// own.
struct Spare {
    Spare* next;
};

struct Spares {
    std::array<Spare*, kClasses> head{};
    std::array<std::size_t, kClasses> count{};
    bool open = true; // false once the thread's spares are gone

    Spares() = default;
    Spares(const Spares&) = delete;
    Spares& operator=(const Spares&) = delete;
    ~Spares() {
        open = false;
        for (Spare*& s : head) {
            while (s != nullptr) {
                // Read before the free, because the link is inside the block.
                Spare* next = s->next;
                std::free(reinterpret_cast<std::byte*>(s) - kHeader);
                s = next;
            }
        }
        count = {};
    }
};

thread_local Spares spares;

Header* headerOf(void* p) noexcept {
    return reinterpret_cast<Header*>(static_cast<std::byte*>(p) - kHeader);
}

// The smallest class that holds `size`: 100 gives class 1 (128 bytes), 0 gives class 0, and 8193
// gives kHeap.
std::uint32_t classFor(std::size_t size) noexcept {
    std::uint32_t c = 0;
    while (c < kClasses && classSize(c) < size) {
        ++c;
    }
    return c < kClasses ? c : kHeap;
}

void* fromHeap(std::size_t size, std::uint32_t cls) noexcept {
    void* raw = std::malloc(kHeader + size);
    if (raw == nullptr) {
        return nullptr;
    }
    static_cast<Header*>(raw)->cls = cls;
    return static_cast<std::byte*>(raw) + kHeader;
}

} // namespace

void* allocate(std::size_t size) noexcept {
    const std::uint32_t cls = classFor(size);
    if (cls == kHeap) {
        return fromHeap(size, kHeap);
    }
    Spares& s = spares;
    if (Spare* b = s.head[cls]) {
        s.head[cls] = b->next;
        --s.count[cls];
        headerOf(b)->cls = cls;
        return b;
    }
    // The full class size, not `size`, is allocated, so that the block can later serve any request
    // of its class.
    return fromHeap(classSize(cls), cls);
}

void* allocateZeroed(std::size_t count, std::size_t size) noexcept {
    if (size != 0 && count > SIZE_MAX / size) {
        return nullptr;
    }
    void* p = allocate(count * size);
    if (p != nullptr) {
        // A reused block still holds old contents and a list link, so it has to be cleared here.
        std::memset(p, 0, count * size);
    }
    return p;
}

// A small block stays in place while its class has room: one of 100 bytes grows to 120 within its
// 128, but growing to 200 moves it to a 256-byte block. It is never moved to shrink.
void* reallocate(void* p, std::size_t size) noexcept {
    if (p == nullptr) {
        return allocate(size);
    }
    const std::uint32_t cls = headerOf(p)->cls;
    if (cls == kHeap) {
        if (classFor(size) == kHeap) {
            // The header moves along with the contents, so the class stays kHeap.
            void* raw = std::realloc(headerOf(p), kHeader + size);
            return raw == nullptr ? nullptr : static_cast<std::byte*>(raw) + kHeader;
        }
    } else if (size <= classSize(cls)) {
        return p;
    }
    void* q = allocate(size);
    if (q == nullptr) {
        return nullptr;
    }
    // A heap block's old size is not kept; it is at least a class's largest.
    const std::size_t old = cls == kHeap ? classSize(kClasses - 1) : classSize(cls);
    // A heap block comes here only when `size` fits a class, at most 8192, so the copy stays
    // within both blocks.
    std::memcpy(q, p, old < size ? old : size);
    release(p);
    return q;
}

void release(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    const std::uint32_t cls = headerOf(p)->cls;
    Spares& s = spares;
    // The heap test must come first, since kHeap is no valid index into `count`. The limit allows
    // 1024 spares of 64 bytes or 8 of 8 KiB.
    if (cls == kHeap || !s.open || s.count[cls] * classSize(cls) >= kKeepBytes) {
        std::free(headerOf(p));
        return;
    }
    auto* b = static_cast<Spare*>(p);
    b->next = s.head[cls];
    s.head[cls] = b;
    ++s.count[cls];
}

#endif

} // namespace lumbra::small_blocks
