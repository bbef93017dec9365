#pragma once

// Regular expressions in RE2 syntax, matched unanchored with leftmost-first
// preference; an empty pattern matches everything.

#include "common/result.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace lumbra {

class Pattern {
public:
    Pattern();
    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;
    ~Pattern();

    // Compiles `text`. The error is the whole message the user sees:
    // "regexp: Compile(`a(`): error parsing regexp: missing closing ): `a(`".
    static Result<Pattern> compile(std::string_view text);

    const std::string& text() const noexcept { return text_; }

    // True when the pattern matches anywhere in `s`.
    bool matches(std::string_view s) const noexcept;

    struct Span {
        std::size_t begin;
        std::size_t end;
    };
    // The leftmost(-first) match in `s`, if any.
    std::optional<Span> find(std::string_view s) const noexcept;

private:
    std::string text_;
    std::unique_ptr<re2::RE2> re_;
};

// True when any pattern of the list matches `s`; false for an empty list.
bool matchRegexpList(const std::vector<Pattern>& patterns, std::string_view s) noexcept;

// The configuration's patterns, compiled together with it and read-only
// afterwards; a reload compiles a new set beside the one in use.
struct CompiledPatterns {
    std::vector<Pattern> pakBlackListRegexps;
    std::vector<Pattern> dirWhiteListRegexps;
    Pattern refererCheckRegexp;
};

} // namespace lumbra
