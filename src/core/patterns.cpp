/*
 * Compiles expressions with RE2 and matches strings against them, turning compile failures into
 * messages of one format. Compiling builds the engine object, looks for an escape the engine
 * accepts but this syntax does not, and hands back either a Pattern owning the object or an Error
 * with its own copy of the text. Matching only reads that object, so several threads may share a
 * finished Pattern.
 */
#include "core/patterns.hpp"

#include "common/text.hpp"
#include "yaml/quote.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <new>

namespace lumbra {

namespace {

// A U+FFFD really present in the text decodes with width 3, so width 1 marks a byte that failed to
// decode.
bool isInvalidRune(const text::DecodedRune& d) noexcept {
    return d.width == 1 && d.rune == text::kReplacementChar;
}

std::string_view problemText(RE2::ErrorCode code) noexcept {
    switch (code) {
    case RE2::ErrorBadEscape:
        return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
        return "invalid character class";
    case RE2::ErrorBadCharRange:
        return "invalid character class range";
    case RE2::ErrorMissingBracket:
        return "missing closing ]";
    case RE2::ErrorMissingParen:
        return "missing closing )";
    case RE2::ErrorUnexpectedParen:
        return "unexpected )";
    case RE2::ErrorTrailingBackslash:
        return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
        return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
        return "invalid repeat count";
    case RE2::ErrorRepeatOp:
        return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
        return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
        return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
        return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
        return "expression too large";
    default:
        return "internal error";
    }
}

Error compileError(std::string_view pattern, RE2::ErrorCode code, std::string_view fragment) {
    std::string m = "regexp: Compile(";
    m += quotedPattern(pattern);
    m += "): error parsing regexp: ";
    m += problemText(code);
    m += ": `";
    m += fragment;
    m.push_back('`');
    return Error{std::move(m)};
}

// The pattern from its first byte that is not valid UTF-8 on.
std::string_view invalidUtf8Tail(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const text::DecodedRune d = text::decodeRune(s.substr(i));
        if (isInvalidRune(d)) {
            return s.substr(i);
        }
        i += d.width;
    }
    return {};
}

// Position of the first \C escape outside \Q...\E, or npos. The engine takes
// \C as "any byte", which can split a character; our syntax has no such escape.
std::size_t findAnyByteEscape(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i + 1 < s.size()) {
        if (s[i] != '\\') {
            ++i;
            continue;
        }
        if (s[i + 1] == 'C') {
            return i;
        }
        if (s[i + 1] == 'Q') {
            // Text after \Q is literal, so a \C there is no escape: in `\Qa\C\Eb\C` the scan
            // resumes at 7 and reports 8. Without \E the literal runs to the end.
            const std::size_t end = s.find("\\E", i + 2);
            if (end == std::string_view::npos) {
                return std::string_view::npos;
            }
            i = end + 2;
            continue;
        }
        // Skips the pair whole, so the second backslash of `\\` cannot start an escape: `\\C` is a
        // literal backslash and a C.
        i += 2;
    }
    return std::string_view::npos;
}

RE2::Options patternOptions() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingUTF8);
    o.set_posix_syntax(false);
    // Leftmost-first: `a|ab` finds "a" in "ab", not "ab".
    o.set_longest_match(false);
    // The failure goes back to the caller as an Error, so RE2 need not log it too.
    o.set_log_errors(false);
    o.set_case_sensitive(true);
    o.set_dot_nl(false);
    o.set_never_nl(false);
    return o;
}

} // namespace

// Defined here because the header only declares RE2, and unique_ptr needs the complete type to
// delete it.
Pattern::Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

Result<Pattern> Pattern::compile(std::string_view text) {
    std::unique_ptr<RE2> re;
    try {
        re = std::make_unique<RE2>(re2::StringPiece(text.data(), text.size()), patternOptions());
    } catch (const std::bad_alloc&) {
        return compileError(text, RE2::ErrorPatternTooLarge, text);
    }
    const RE2::ErrorCode code = re->error_code();
    if (code == RE2::NoError || code == RE2::ErrorMissingParen) {
        // A missing ")" is only noticed at the end, so a \C before it is
        // the first fault.
        const std::size_t at = findAnyByteEscape(text);
        // Also fails patterns RE2 compiled: `a\C` gives at = 1 and reports `\C`.
        if (at != std::string_view::npos) {
            return compileError(text, RE2::ErrorBadEscape, text.substr(at, 2));
        }
    }
    if (code != RE2::NoError) {
        // error_arg refers to storage inside `re`; compileError copies it into the message before
        // `re` is destroyed.
        std::string_view fragment = re->error_arg();
        if (code == RE2::ErrorBadUTF8) {
            fragment = invalidUtf8Tail(text);
        } else if (code == RE2::ErrorPatternTooLarge) {
            fragment = text;
        }
        return compileError(text, code, fragment);
    }
    Pattern p;
    p.text_ = std::string(text);
    p.re_ = std::move(re);
    return p;
}

bool Pattern::matches(std::string_view s) const noexcept {
    // A default-built or moved-from Pattern has no engine object and accepts every input.
    if (!re_) {
        return true;
    }
    return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re_);
}

std::optional<Pattern::Span> Pattern::find(std::string_view s) const noexcept {
    if (!re_) {
        return Span{0, 0};
    }
    const re2::StringPiece input(s.data(), s.size());
    re2::StringPiece m;
    if (!re_->Match(input, 0, input.size(), RE2::UNANCHORED, &m, 1)) {
        return std::nullopt;
    }
    // Offsets are bytes into `s`, end exclusive: `b+` in "abbc" gives {1, 3}.
    const std::size_t begin =
        m.data() == nullptr ? 0 : static_cast<std::size_t>(m.data() - s.data());
    return Span{begin, begin + m.size()};
}

bool matchRegexpList(const std::vector<Pattern>& patterns, std::string_view s) noexcept {
    // One empty expression in the list makes the result true for every `s`.
    return std::any_of(patterns.begin(), patterns.end(),
                       [s](const Pattern& p) { return p.matches(s); });
}

} // namespace lumbra
