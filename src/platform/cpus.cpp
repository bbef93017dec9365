// The text parsers of the CPU count, the same on every platform.

#include "platform/cpus.hpp"

#include <charconv>
#include <cstdint>

namespace lumbra::platform {

std::optional<unsigned> cpuQuotaOf(std::string_view text) noexcept {
    // A trailing newline would stay in the period and make its whole-field parse below fail.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view quota = text.substr(0, space);
    const std::string_view period = text.substr(space + 1);
    std::uint64_t q = 0;
    std::uint64_t p = 0;
    // Accepts a field only if its digits reach the end, so "max", an empty field and a number
    // beyond 64 bits are all refused.
    auto whole = [](std::string_view s, std::uint64_t& v) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return ec == std::errc() && end == s.data() + s.size();
    };
    if (!whole(quota, q) || !whole(period, p) || q == 0 || p == 0) {
        return std::nullopt;
    }
    // Rounds up: "250000 100000" gives 349999 / 100000 = 3.
    const std::uint64_t cpus = (q + p - 1) / p;
    // Capped before narrowing, so a huge quota cannot wrap to a small unsigned.
    return static_cast<unsigned>(cpus > 1u << 20 ? 1u << 20 : cpus);
}

std::optional<std::string_view> unifiedCgroupOf(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (line.starts_with("0::/")) {
            // Keeps the slash: "0::/a/b" gives "/a/b". The result points into the caller's text,
            // which must outlive it.
            return line.substr(3);
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

} // namespace lumbra::platform
