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
inline bool isToken(std::string_view s) noexcept {
    for (char c : s) {
        if (!kTchar[static_cast<unsigned char>(c)]) {
            return false;
        }
    }
    return !s.empty();
}

// field-value bytes only: VCHAR, obs-text, SP and HTAB (no other controls).
inline bool isFieldValue(std::string_view s) noexcept {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// `s` without leading and trailing spaces and tabs.
inline std::string_view trimOws(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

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
    explicit DecimalText(std::uint64_t n) noexcept {
        do {
            buf_[--begin_] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
    }
    std::string_view view() const noexcept { return {buf_.data() + begin_, buf_.size() - begin_}; }

private:
    std::array<char, 20> buf_{};
    std::size_t begin_ = 20;
};

} // namespace lumbra::http
