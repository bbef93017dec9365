#pragma once

// Locale-independent text helpers over UTF-8 bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumbra::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
    char32_t rune;     // kReplacementChar for an invalid sequence
    std::size_t width; // bytes consumed; 1 for an invalid sequence
};

// Decodes the rune at the start of `s` (which must not be empty). Overlong
// forms, surrogates and values above U+10FFFF are invalid and consume one byte.
DecodedRune decodeRune(std::string_view s) noexcept;

void appendRune(std::string& out, char32_t rune);

// The one-to-one Unicode lower-case mapping of one rune.
char32_t lowerRune(char32_t rune) noexcept;

// Any Unicode decimal digit (general category Nd).
bool isDecimalDigit(char32_t rune) noexcept;

// The value of an ASCII hexadecimal digit (either case), or -1.
constexpr int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Appends `in` lower-cased: ASCII letters directly, other runes by the
// one-to-one mapping; each byte of an invalid sequence becomes U+FFFD.
void appendLower(std::string& out, std::string_view in);

inline std::string toLower(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    appendLower(out, in);
    return out;
}

// ASCII case-insensitive equality of two texts of the same length.
bool sameLengthEqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

// ASCII case-insensitive equality (header names, tokens). Inline so that the
// usual answer, different lengths, costs no call.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && sameLengthEqualsIgnoreCase(a, b);
}

} // namespace lumbra::text
