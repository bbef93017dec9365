#include "common/entry.hpp"

#include "common/path.hpp"
#include "common/text.hpp"

#include <cstdint>
#include <cstring>

namespace lumbra {

namespace {

// True when the element name[start, end) is empty, "." or "..".
bool isDotOrEmpty(std::string_view name, std::size_t start, std::size_t end) noexcept {
    const std::size_t len = end - start;
    return len == 0 || (len <= 2 && name[start] == '.' && (len == 1 || name[start + 1] == '.'));
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// 0x80 in every byte of `w` (all below 0x80) that equals `c`, 0 elsewhere.
std::uint64_t bytesEqual(std::uint64_t w, unsigned char c) noexcept {
    const std::uint64_t x = w ^ (kOnes * c);
    return ~(((x & ~kHighs) + ~kHighs) | x) & kHighs;
}

// Eight ASCII bytes with 'A'..'Z' turned to lower case.
std::uint64_t lowerAscii8(std::uint64_t w) noexcept {
    const std::uint64_t geA = w + kOnes * (0x80 - 'A');
    const std::uint64_t gtZ = w + kOnes * (0x7f - 'Z');
    return w | (((geA & ~gtZ) & kHighs) >> 2);
}

// Writes the lower-case form of `name` into `out` when `name` is plain ASCII
// that cleaning would leave as it is: no backslash, no empty, "." or ".."
// elements, no leading or trailing "/". Almost every archive name is like
// this, and its key is just its lower-case form. False (with `out` in an
// unspecified state) otherwise. Works eight bytes at a time.
bool lowerPlainName(std::string& out, std::string_view name) {
    const std::size_t n = name.size();
    if (n == 0) {
        return false;
    }
    out.resize(n);
    char* dst = out.data();
    const char* src = name.data();
    std::size_t elementStart = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, src + i, 8);
        if ((w & kHighs) != 0 || bytesEqual(w, '\\') != 0) {
            return false;
        }
        for (std::uint64_t slashes = bytesEqual(w, '/'); slashes != 0; slashes &= slashes - 1) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(slashes)) / 8;
            if (isDotOrEmpty(name, elementStart, at)) {
                return false;
            }
            elementStart = at + 1;
        }
        w = lowerAscii8(w);
        std::memcpy(dst + i, &w, 8);
    }
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(src[i]);
        if (c >= 0x80 || c == '\\') {
            return false;
        }
        if (c == '/') {
            if (isDotOrEmpty(name, elementStart, i)) {
                return false;
            }
            elementStart = i + 1;
        }
        dst[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + ('a' - 'A') : c);
    }
    return !isDotOrEmpty(name, elementStart, n);
}

} // namespace

void normalizeNameInto(std::string& out, std::string_view name) {
    // `name` may view into `out`; then the slow path, which copies `name`
    // before `out` changes, does the work.
    const auto at = reinterpret_cast<std::uintptr_t>(name.data());
    const auto base = reinterpret_cast<std::uintptr_t>(out.data());
    const bool aliased = at >= base && at < base + out.size();
    if (!aliased && lowerPlainName(out, name)) {
        return;
    }
    // Clean as a rooted path with each backslash read as "/"; then lower-case.
    std::string rooted;
    rooted.reserve(name.size() + 1);
    rooted.push_back('/');
    rooted.append(name);
    for (char& c : rooted) {
        if (c == '\\') {
            c = '/';
        }
    }
    const std::string cleaned = path::clean(rooted);
    out.clear();
    text::appendLower(out, std::string_view(cleaned).substr(1));
}

std::string normalizeName(std::string_view name) {
    std::string out;
    normalizeNameInto(out, name);
    return out;
}

} // namespace lumbra
