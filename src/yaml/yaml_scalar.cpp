/*
 * Works out what a YAML scalar stands for from its tag and text. resolveScalar picks the path by
 * tag: plain text goes through resolvePlain, quoted text stays text, and a core tag runs
 * resolvePlain too and compares the tag found with the one asked for. resolvePlain tries fixed
 * spellings, then point floats, timestamps, integers and decimal floats, and falls back to text.
 * The parsing helpers share no state and report a misfit as an empty optional or false, so the
 * next form can be tried.
 */
#include "yaml/yaml_scalar.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

namespace lumbra::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Letters count on from 10, so 'f' is 15 and 'z' is 35. The result 99 is above every base in use,
// so parseUnsigned's check against the base also rejects signs, points and other characters.
int digitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return 99;
}

// An unsigned integer with an optional base prefix: 0x, 0o, 0b (any case),
// or a leading 0 for octal; otherwise decimal.
std::optional<std::uint64_t> parseUnsigned(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    unsigned base = 10;
    if (s[0] == '0') {
        // Setting bit 0x20 folds 'X' to 'x'. At least one character must follow the prefix, so
        // "0x" alone takes the octal branch and fails there on the 'x'.
        const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
        if (p == 'x' || p == 'o' || p == 'b') {
            base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
            s.remove_prefix(2);
        } else {
            // "010" gives 8, and a lone "0" leaves no digits and gives 0. "08" fails here, and
            // resolvePlain then reads it as the float 8.
            base = 8;
            s.remove_prefix(1);
        }
    }
    std::uint64_t v = 0;
    for (char c : s) {
        const auto d = static_cast<unsigned>(digitValue(c));
        if (d >= base) {
            return std::nullopt;
        }
        // Checked before multiplying, because unsigned arithmetic would wrap silently. With v =
        // 1844674407370955161 in base 10, a next digit of 5 still fits and gives the 64-bit
        // maximum, while 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
            return std::nullopt;
        }
        v = v * base + d;
    }
    return v;
}

std::optional<std::int64_t> parseSigned(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // The sign is already gone, so "-0x10" gives -16, and a second sign fails as a digit.
    auto mag = parseUnsigned(s);
    if (!mag) {
        return std::nullopt;
    }
    // 2^63 is the magnitude of the lowest int64 and one more than the highest, so it is accepted
    // with a minus sign and refused without. The lowest value is returned directly because +2^63
    // does not fit in int64 to be negated.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    if (negative) {
        if (*mag > kLimit) {
            return std::nullopt;
        }
        return *mag == kLimit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(*mag);
    }
    if (*mag >= kLimit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*mag);
}

// Counts digits from `i`; returns the index after them.
std::size_t skipDigits(std::string_view s, std::size_t i) {
    while (i < s.size() && isDigit(s[i])) {
        ++i;
    }
    return i;
}

// [-+]? ( "." digits | digits ( "." digits? )? ) ( [eE] [-+]? digits )?
bool isDecimalFloatForm(std::string_view s) {
    // "5.", ".5" and "1e3" pass; ".", "1e" and "1.5x" do not. Checking the form first also keeps
    // "inf", "nan" and hex floats away from strtod, which would accept them.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    if (i < s.size() && s[i] == '.') {
        const std::size_t j = skipDigits(s, i + 1);
        if (j == i + 1) {
            return false;
        }
        i = j;
    } else {
        const std::size_t j = skipDigits(s, i);
        if (j == i) {
            return false;
        }
        i = j;
        if (i < s.size() && s[i] == '.') {
            i = skipDigits(s, i + 1);
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        const std::size_t j = skipDigits(s, i);
        if (j == i) {
            return false;
        }
        i = j;
    }
    return i == s.size();
}

// Decimal text already in float form; fails only when it overflows.
std::optional<double> parseDecimal(std::string_view s) {
    // strtod needs a terminating NUL, which a string_view does not promise.
    const std::string buf(s);
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(buf.c_str(), &end);
    // Underflow may set ERANGE too, but its result is near zero and is kept; "1e400" becomes
    // infinite and is refused.
    if (end != buf.c_str() + buf.size() || (errno == ERANGE && std::isinf(v))) {
        return std::nullopt;
    }
    return v;
}

// Text beginning with "." as a float: digits after the point, an optional
// exponent; an underscore may stand only between two digits.
std::optional<double> parsePointFloat(std::string_view s) {
    std::string plain;
    char last = '^';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            // ".1_5" reads as .15, while "._5", ".1__5" and ".5_" are refused.
            if (!isDigit(last) || i + 1 >= s.size() || !isDigit(s[i + 1])) {
                return std::nullopt;
            }
        } else {
            plain.push_back(c);
        }
        last = c;
    }
    if (!isDecimalFloatForm(plain)) {
        return std::nullopt;
    }
    return parseDecimal(plain);
}

// One numeric field of a date or time: its digit count and value range.
struct DateField {
    std::size_t minDigits;
    std::size_t maxDigits;
    int lo;
    int hi;
};
constexpr DateField kYear{4, 4, 0, 9999};
constexpr DateField kMonth{1, 2, 1, 12};
constexpr DateField kDay{1, 2, 1, 31};
constexpr DateField kHour{1, 2, 0, 23};
constexpr DateField kMinute{1, 2, 0, 59};
constexpr DateField kZoneHour{2, 2, 0, 23};
constexpr DateField kZoneMinute{2, 2, 0, 59};

// Moves i past the digits it takes, even when it then returns false. Stopping at maxDigits leaves
// a further digit for the caller's separator check, so "20245-01-01" fails at the '5'.
bool takeNumber(std::string_view s, std::size_t& i, const DateField& f) {
    const std::size_t start = i;
    int v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < f.maxDigits) {
        v = v * 10 + (s[i] - '0');
        ++i;
    }
    return i - start >= f.minDigits && v >= f.lo && v <= f.hi;
}

// Dates and date-times: YYYY-M-D, optionally followed by "T"/"t" and
// h:m:s[.fraction] with "Z" or a numeric zone, or by a space and h:m:s[.fraction].
bool isTimestamp(std::string_view s) {
    std::size_t i = 0;
    if (!takeNumber(s, i, kYear) || i >= s.size() || s[i] != '-') {
        return false;
    }
    ++i;
    if (!takeNumber(s, i, kMonth) || i >= s.size() || s[i] != '-') {
        return false;
    }
    ++i;
    if (!takeNumber(s, i, kDay)) {
        return false;
    }
    if (i == s.size()) {
        return true;
    }
    const char sep = s[i++];
    if (sep != 'T' && sep != 't' && sep != ' ') {
        return false;
    }
    // Seconds share the minute's range of 0 to 59. Each length test comes before its s[i++], so
    // the text is not read past its end.
    if (!takeNumber(s, i, kHour) || i >= s.size() || s[i++] != ':' || !takeNumber(s, i, kMinute) ||
        i >= s.size() || s[i++] != ':' || !takeNumber(s, i, kMinute)) {
        return false;
    }
    if (i < s.size() && s[i] == '.') {
        const std::size_t j = skipDigits(s, i + 1);
        if (j == i + 1) {
            return false;
        }
        i = j;
    }
    // After a space the time must end the text: "2024-01-02 03:04:05" passes, and the same with a
    // final "Z" does not. After 'T' a zone is required.
    if (sep == ' ') {
        return i == s.size();
    }
    if (i < s.size() && s[i] == 'Z') {
        return i + 1 == s.size();
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
        return takeNumber(s, i, kZoneHour) && i < s.size() && s[i++] == ':' &&
               takeNumber(s, i, kZoneMinute) && i == s.size();
    }
    return false;
}

Resolved makeResolved(ScalarKind kind, std::string tag) {
    Resolved r;
    r.kind = kind;
    r.tag = std::move(tag);
    return r;
}

} // namespace

std::string shortTag(std::string_view tag) {
    if (tag.starts_with(kCoreTagPrefix)) {
        return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
    }
    return std::string(tag);
}

Resolved resolvePlain(std::string_view s, bool allowTimestamp) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
        return makeResolved(ScalarKind::Null, "!!null");
    }
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
        Resolved r = makeResolved(ScalarKind::Bool, "!!bool");
        r.b = s[0] == 't' || s[0] == 'T';
        return r;
    }
    auto floatOf = [](double v) {
        Resolved r = makeResolved(ScalarKind::Float, "!!float");
        r.f = v;
        return r;
    };
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        return floatOf(std::numeric_limits<double>::quiet_NaN());
    }
    for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
        if (s == inf || (s.size() == 5 && s[0] == '+' && s.substr(1) == inf)) {
            return floatOf(std::numeric_limits<double>::infinity());
        }
        if (s.size() == 5 && s[0] == '-' && s.substr(1) == inf) {
            return floatOf(-std::numeric_limits<double>::infinity());
        }
    }
    const char first = s[0];
    // Text that starts with a point is settled here. Its underscores must stand between digits,
    // whereas the code further down drops them wherever they are.
    if (first == '.') {
        if (auto v = parsePointFloat(s)) {
            return floatOf(*v);
        }
        return makeResolved(ScalarKind::Text, "!!str");
    }
    if (!isDigit(first) && first != '+' && first != '-') {
        return makeResolved(ScalarKind::Text, "!!str");
    }
    if (allowTimestamp && isTimestamp(s)) {
        return makeResolved(ScalarKind::Timestamp, "!!timestamp");
    }
    std::string plain;
    plain.reserve(s.size());
    for (char c : s) {
        if (c != '_') {
            plain.push_back(c);
        }
    }
    // Signed comes first, so Uint is left for 2^63 up to 2^64 - 1: "9223372036854775808" is a
    // Uint, while "18446744073709551616" fits neither and becomes a float.
    if (auto v = parseSigned(plain)) {
        Resolved r = makeResolved(ScalarKind::Int, "!!int");
        r.i = *v;
        return r;
    }
    if (isDigit(plain.empty() ? ' ' : plain[0])) {
        if (auto v = parseUnsigned(plain)) {
            Resolved r = makeResolved(ScalarKind::Uint, "!!int");
            r.u = *v;
            return r;
        }
    }
    if (isDecimalFloatForm(plain)) {
        if (auto v = parseDecimal(plain)) {
            return floatOf(*v);
        }
    }
    return makeResolved(ScalarKind::Text, "!!str");
}

Result<Resolved> resolveScalar(std::string_view tag, std::string_view value) {
    if (tag == "?") {
        return resolvePlain(value, true);
    }
    // Quoted "null", "12" or "" stays text, because the spelling is not looked at.
    if (tag == "!") {
        return makeResolved(ScalarKind::Text, "!!str");
    }
    const std::string s = shortTag(tag);
    if (s == "!!str" || s == "!!binary") {
        return makeResolved(ScalarKind::Text, "!!str");
    }
    if (s == "!!null" || s == "!!bool" || s == "!!int" || s == "!!float" || s == "!!timestamp") {
        // Timestamps are recognised only when the tag asks for one, so "2024-01-02" under !!int
        // resolves to !!str and the error says so.
        Resolved r = resolvePlain(value, s == "!!timestamp");
        // Comparing tags rather than kinds lets both Int and Uint satisfy !!int.
        if (r.tag == s) {
            return r;
        }
        // An integer is widened where a float was asked for, so "3" under !!float gives 3.0.
        if (s == "!!float" && r.kind == ScalarKind::Int) {
            Resolved f = makeResolved(ScalarKind::Float, "!!float");
            f.f = static_cast<double>(r.i);
            return f;
        }
        return Error{"cannot decode " + r.tag + " `" + std::string(value) + "` as a " + s};
    }
    // Any other tag: the text as it is, under that tag.
    return makeResolved(ScalarKind::Text, s);
}

} // namespace lumbra::yaml
