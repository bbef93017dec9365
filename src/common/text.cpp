/*
 * Converts between UTF-8 bytes and code points, and lower-cases and compares text without a
 * locale. The lead byte tells the decoder how many bytes to expect, while the encoder picks the
 * length from the value. Case mapping and digit tests answer ASCII directly and search sorted
 * tables for the rest. appendLower joins these steps, with a shortcut for runs of ASCII. Nothing
 * is kept between calls.
 */
#include "common/text.hpp"

#include "common/unicode_tables.hpp"

#include <algorithm>

namespace lumbra::text {

// Payload bits of the lead and continuation bytes are shifted together: C3 A9 gives (3 << 6) |
// 0x29 = U+00E9, width 2.
DecodedRune decodeRune(std::string_view s) noexcept {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        return {b0, 1};
    }
    const DecodedRune bad{kReplacementChar, 1};
    // The six payload bits of byte i, or -1 when it is past the end or no continuation byte, so a
    // truncated sequence fails like a malformed one.
    auto cont = [&](std::size_t i) -> int {
        if (i >= s.size()) {
            return -1;
        }
        auto b = static_cast<unsigned char>(s[i]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0xC2) {
        return bad; // continuation byte or overlong two-byte lead
    }
    if (b0 < 0xE0) {
        int c1 = cont(1);
        if (c1 < 0) {
            return bad;
        }
        return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
    }
    if (b0 < 0xF0) {
        if (s.size() < 2) {
            return bad;
        }
        auto b1 = static_cast<unsigned char>(s[1]);
        unsigned lo = 0x80, hi = 0xBF;
        // After E0, a second byte below A0 would encode a value under U+0800, which has a shorter
        // form.
        if (b0 == 0xE0) {
            lo = 0xA0;
        } else if (b0 == 0xED) {
            hi = 0x9F; // surrogates
        }
        if (b1 < lo || b1 > hi) {
            return bad;
        }
        int c2 = cont(2);
        if (c2 < 0) {
            return bad;
        }
        return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | c2), 3};
    }
    if (b0 < 0xF5) {
        if (s.size() < 2) {
            return bad;
        }
        auto b1 = static_cast<unsigned char>(s[1]);
        unsigned lo = 0x80, hi = 0xBF;
        // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
        // U+10FFFF.
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;
        }
        if (b1 < lo || b1 > hi) {
            return bad;
        }
        int c2 = cont(2);
        int c3 = cont(3);
        if (c2 < 0 || c3 < 0) {
            return bad;
        }
        return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | (c2 << 6) | c3),
                4};
    }
    return bad;
}

// The caller must pass a valid code point, as surrogates and values above U+10FFFF are not checked
// for. U+20AC becomes E2 82 AC.
void appendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

char32_t lowerRune(char32_t r) noexcept {
    if (r < 0x80) {
        return (r >= 'A' && r <= 'Z') ? r + 32 : r;
    }
    using unicode::kLowerMappingCount;
    using unicode::kLowerMappings;
    const auto* end = kLowerMappings + kLowerMappingCount;
    // Finds the first mapping whose `from` is not below r; unless it equals r, the rune has no
    // mapping and is returned unchanged.
    const auto* it =
        std::lower_bound(kLowerMappings, end, r,
                         [](const unicode::CaseMapping& m, char32_t v) { return m.from < v; });
    return (it != end && it->from == r) ? it->to : r;
}

bool isDecimalDigit(char32_t r) noexcept {
    if (r < 0x80) {
        return r >= '0' && r <= '9';
    }
    using unicode::kDecimalDigitCount;
    using unicode::kDecimalDigits;
    const auto* end = kDecimalDigits + kDecimalDigitCount;
    // Finds the first range that starts after r, so only the range before it can contain r. This
    // needs sorted ranges that do not overlap.
    const auto* it =
        std::upper_bound(kDecimalDigits, end, r,
                         [](char32_t v, const unicode::CodeRange& c) { return v < c.first; });
    if (it == kDecimalDigits) {
        return false;
    }
    --it;
    return r >= it->first && r <= it->last;
}

void appendLower(std::string& out, std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
        // ASCII run: the common case for request paths and archive names.
        std::size_t j = i;
        while (j < in.size() && static_cast<unsigned char>(in[j]) < 0x80) {
            ++j;
        }
        if (j > i) {
            const std::size_t base = out.size();
            // Growing once for the whole run lets the loop write through a pointer. `in` must not
            // view `out`, whose buffer may move here.
            out.resize(base + (j - i));
            char* to = out.data() + base;
            for (std::size_t k = i; k < j; ++k) {
                const char c = in[k];
                *to++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
            }
            i = j;
            continue;
        }
        DecodedRune d = decodeRune(in.substr(i));
        // The width tells the cases apart: a real U+FFFD in the input takes three bytes, an
        // invalid sequence reports one. Decoding resumes at the very next byte, so two bad bytes
        // give two replacement characters.
        if (d.rune == kReplacementChar && d.width == 1) {
            appendRune(out, kReplacementChar);
        } else {
            char32_t l = lowerRune(d.rune);
            if (l == d.rune) {
                out.append(in.data() + i, d.width);
            } else {
                appendRune(out, l);
            }
        }
        i += d.width;
    }
}

// The loop runs over the length of `a`, so `b` must be at least as long. Bytes outside A-Z must
// match exactly, including those of non-ASCII letters.
bool sameLengthEqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x + 32);
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y + 32);
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

} // namespace lumbra::text
