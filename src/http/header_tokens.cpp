/*
 * Searches comma-separated lists for a token and parses decimal lengths, leaving the caller's
 * output unchanged on failure.
 */
#include "http/header_tokens.hpp"

#include "common/text.hpp"

namespace lumbra::http {

bool listHasToken(std::string_view value, std::string_view token) noexcept {
    bool found = false;
    forEachListElement(
        value, [&](std::string_view e) { found = found || text::equalsIgnoreCase(e, token); });
    return found;
}

bool parseDecimalLength(std::string_view s, std::uint64_t& out) noexcept {
    // Nineteen digits reach at most 9999999999999999999, which fits 64 unsigned bits, so the loop
    // cannot wrap before the limit check.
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

} // namespace lumbra::http
