#include "http/header_tokens.hpp"

#include "common/text.hpp"

namespace lumbra::http {

bool isToken(std::string_view s) noexcept {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!kTchar[static_cast<unsigned char>(c)]) {
            return false;
        }
    }
    return true;
}

bool isFieldValue(std::string_view s) noexcept {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return false;
        }
    }
    return true;
}

std::string_view trimOws(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool listHasToken(std::string_view value, std::string_view token) noexcept {
    bool found = false;
    forEachListElement(value, [&](std::string_view e) {
        found = found || text::equalsIgnoreCase(e, token);
    });
    return found;
}

bool parseDecimalLength(std::string_view s, std::uint64_t& out) noexcept {
    if (s.empty() || s.size() > 19) {
        return false;
    }
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > kMaxDeclaredLength) {
        return false;
    }
    out = v;
    return true;
}

DecimalText::DecimalText(std::uint64_t n) noexcept {
    do {
        buf_[--begin_] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
}

} // namespace lumbra::http
