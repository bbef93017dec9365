#pragma once

// The small pieces of HTTP field syntax that the parser, both protocol
// edges, the static-content routine and the range parser all need: the
// token alphabet, optional white space, comma-separated lists and decimal
// lengths. One copy, so every place reads a field the same way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumbra::http {

// A table of the bytes allowed: ASCII letters and digits plus `extra`.
constexpr std::array<bool, 256> makeByteTable(std::string_view extra) {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) {
        t[static_cast<std::size_t>(c)] = true;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        t[static_cast<std::size_t>(c)] = true;
        t[static_cast<std::size_t>(c - 32)] = true;
    }
    for (char c : extra) {
        t[static_cast<unsigned char>(c)] = true;
    }
    return t;
}

// tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." /
//         "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA
inline constexpr std::array<bool, 256> kTchar = makeByteTable("!#$%&'*+-.^_`|~");

// A non-empty run of token characters.
bool isToken(std::string_view s) noexcept;

// field-value bytes only: VCHAR, obs-text, SP and HTAB (no other controls).
bool isFieldValue(std::string_view s) noexcept;

// `s` without leading and trailing spaces and tabs.
std::string_view trimOws(std::string_view s) noexcept;

// Calls fn(element) for every element of a comma-separated list, trimmed;
// empty elements are skipped.
template <typename Fn> void forEachListElement(std::string_view v, Fn&& fn) {
    while (true) {
        const std::size_t comma = v.find(',');
        const std::string_view e = trimOws(v.substr(0, comma));
        if (!e.empty()) {
            fn(e);
        }
        if (comma == std::string_view::npos) {
            return;
        }
        v.remove_prefix(comma + 1);
    }
}

// The comma-separated list `value` holds `token` (ASCII case-insensitive).
bool listHasToken(std::string_view value, std::string_view token) noexcept;

// The largest length a message may declare: a signed 64-bit file offset.
inline constexpr std::uint64_t kMaxDeclaredLength = 0x7FFF'FFFF'FFFF'FFFFULL;

// 1*DIGIT without sign or white space, at most kMaxDeclaredLength.
bool parseDecimalLength(std::string_view s, std::uint64_t& out) noexcept;

// Decimal digits of `n` in a caller's buffer.
class DecimalText {
public:
    explicit DecimalText(std::uint64_t n) noexcept;
    std::string_view view() const noexcept { return {buf_.data() + begin_, buf_.size() - begin_}; }

private:
    std::array<char, 20> buf_{};
    std::size_t begin_ = 20;
};

} // namespace lumbra::http
