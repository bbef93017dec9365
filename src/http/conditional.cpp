/*
 * Decides from a representation's entity tag and modification time whether a conditional request
 * proceeds, and builds the text of such tags. Tag lists go through listMatches, which measures one
 * tag at a time with tagLength and compares it with tagsEqual. Dates go through parseHttpDate,
 * which tries three fixed layouts and lets toTime check the ranges and convert. A malformed tag
 * ends its list without a match, and an unreadable date leaves its precondition without effect.
 */
#include "http/conditional.hpp"

#include "http/header_tokens.hpp"

namespace lumbra::http {
namespace {

// Parsing only asks that the weekday be a known name; it is not compared with the date.
constexpr std::string_view kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
// The position in this table is the zero-based month that monthIndex returns.
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One entity tag at the front of `s`: [W/] DQUOTE *etagc DQUOTE. Returns its
// length, or 0 when malformed.
std::size_t tagLength(std::string_view s) noexcept {
    std::size_t i = s.starts_with("W/") ? 2 : 0;
    // A "W/" prefix guarantees two characters, so the subtraction cannot wrap. What remains must
    // have room for both quotes.
    if (s.size() - i < 2 || s[i] != '"') {
        return 0;
    }
    for (++i; i < s.size(); ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // fail the lower bound below.
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            return i + 1;
        }
        // etagc = %x21 / %x23-7E / obs-text
        if (c != 0x21 && (c < 0x23 || c == 0x7F)) {
            return 0;
        }
    }
    // The text ran out before a closing quote.
    return 0;
}

bool isWeak(std::string_view tag) noexcept {
    return tag.starts_with("W/");
}

std::string_view opaque(std::string_view tag) noexcept {
    return isWeak(tag) ? tag.substr(2) : tag;
}

bool tagsEqual(std::string_view candidate, std::string_view current, TagMatch how) noexcept {
    if (current.empty()) {
        return false;
    }
    if (how == TagMatch::Strong) {
        // W/"a" against "a" fails here, but matches under weak comparison, where opaque drops the
        // prefix.
        return !isWeak(candidate) && !isWeak(current) && candidate == current;
    }
    return opaque(candidate) == opaque(current);
}

bool isGetOrHead(const Request& r) noexcept {
    return r.method == "GET" || r.method == "HEAD";
}

std::optional<std::string_view> present(const Request& r, std::string_view name) noexcept {
    auto v = r.header(name);
    // Treating an empty field as absent lets evaluatePreconditions fall back to the matching date
    // field.
    if (!v || v->empty()) {
        return std::nullopt;
    }
    return v;
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) noexcept {
    // On failure out keeps its old value. Signs and spaces are refused, so a parsed number is
    // never negative.
    if (pos + n > s.size()) {
        return false;
    }
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

int monthIndex(std::string_view s) noexcept {
    for (int i = 0; i < 12; ++i) {
        if (s == kMonthNames[i]) {
            return i;
        }
    }
    return -1;
}

template <std::size_t N>
bool oneOf(std::string_view s, const std::string_view (&names)[N]) noexcept {
    for (std::string_view n : names) {
        if (s == n) {
            return true;
        }
    }
    return false;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) noexcept {
    // Years are counted from March, which puts the leap day last and keeps the month formula
    // regular. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097
    // + 135080 - 719468 gives 0.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: January
    // of year 0 has y = -1 and must land in era -1, with yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool isLeap(int y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

struct DateParts {
    int year = 0;
    int month = -1; // 0-11
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// "HH:MM:SS" at `pos`.
bool timeOfDay(std::string_view s, std::size_t pos, DateParts& p) noexcept {
    return pos + 8 <= s.size() && digits(s, pos, 2, p.hour) && s[pos + 2] == ':' &&
           digits(s, pos + 3, 2, p.minute) && s[pos + 5] == ':' && digits(s, pos + 6, 2, p.second);
}

std::optional<std::time_t> toTime(const DateParts& p) noexcept {
    constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The upper bound of month needs no test because monthIndex yields at most 11. Second 60
    // admits a leap second, which simply rolls over: 23:59:60 gives the same time as 00:00:00 on
    // the next day.
    if (p.month < 0 || p.day < 1 || p.hour > 23 || p.minute > 59 || p.second > 60) {
        return std::nullopt;
    }
    const int last = kMonthDays[p.month] + (p.month == 1 && isLeap(p.year) ? 1 : 0);
    if (p.day > last) {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(p.year, p.month + 1, p.day);
    const std::int64_t seconds =
        std::int64_t{p.hour} * 3600 + std::int64_t{p.minute} * 60 + p.second;
    return static_cast<std::time_t>(days * 86400 + seconds);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imfFixdate(std::string_view s, DateParts& p) noexcept {
    // The length test comes first so that the fixed positions after it stay inside the string. The
    // day needs two digits, and the names and "GMT" are case-sensitive.
    return s.size() == 29 && oneOf(s.substr(0, 3), kDayNames) && s.substr(3, 2) == ", " &&
           digits(s, 5, 2, p.day) && s[7] == ' ' && (p.month = monthIndex(s.substr(8, 3))) >= 0 &&
           s[11] == ' ' && digits(s, 12, 4, p.year) && s[16] == ' ' && timeOfDay(s, 17, p) &&
           s.substr(25) == " GMT";
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year below 70 is 20xx.
bool rfc850Date(std::string_view s, DateParts& p) noexcept {
    const std::size_t comma = s.find(',');
    if (comma == std::string_view::npos || !oneOf(s.substr(0, comma), kLongDayNames)) {
        return false;
    }
    // Day names differ in length, but from the comma on the layout is always 24 characters, so
    // fixed positions work again.
    s.remove_prefix(comma);
    int yy = 0;
    if (!(s.size() == 24 && s.substr(0, 2) == ", " && digits(s, 2, 2, p.day) && s[4] == '-' &&
          (p.month = monthIndex(s.substr(5, 3))) >= 0 && s[8] == '-' && digits(s, 9, 2, yy) &&
          s[11] == ' ' && timeOfDay(s, 12, p) && s.substr(20) == " GMT")) {
        return false;
    }
    p.year = yy < 70 ? 2000 + yy : 1900 + yy;
    return true;
}

// "Sun Nov  6 08:49:37 1994"
bool asctimeDate(std::string_view s, DateParts& p) noexcept {
    if (!(s.size() == 24 && oneOf(s.substr(0, 3), kDayNames) && s[3] == ' ' &&
          (p.month = monthIndex(s.substr(4, 3))) >= 0 && s[7] == ' ' && s[10] == ' ' &&
          timeOfDay(s, 11, p) && s[19] == ' ' && digits(s, 20, 4, p.year))) {
        return false;
    }
    // A day below 10 may be padded with a space, as in "Nov  6", leaving one digit to read.
    if (s[8] == ' ') {
        return digits(s, 9, 1, p.day);
    }
    return digits(s, 8, 2, p.day);
}

} // namespace

bool listMatches(std::string_view list, std::string_view etag, TagMatch how) noexcept {
    for (;;) {
        list = trimOws(list);
        if (list.empty()) {
            return false;
        }
        if (list.front() == ',') {
            // Empty list elements are skipped, so a list may begin with a comma or hold several in
            // a row.
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') {
            return true;
        }
        // A comma is legal inside a tag, so the element is measured by its quotes and not by
        // searching for the next comma.
        const std::size_t n = tagLength(list);
        if (n == 0) {
            return false;
        }
        if (tagsEqual(list.substr(0, n), etag, how)) {
            return true;
        }
        list.remove_prefix(n);
    }
}

Precondition evaluatePreconditions(const Request& r, const Validators& v) noexcept {
    // The date field is looked at only when If-Match is absent; a matching If-Match also makes it
    // irrelevant. Passing this group does not end the evaluation, as the second group can still
    // decide.
    if (auto ifMatch = present(r, "If-Match")) {
        if (!listMatches(*ifMatch, v.etag, TagMatch::Strong)) {
            return Precondition::Failed;
        }
    } else if (auto since = present(r, "If-Unmodified-Since"); since && v.lastModified) {
        auto date = parseHttpDate(*since);
        // An equal time passes; only a later modification fails the request.
        if (date && *v.lastModified > *date) {
            return Precondition::Failed;
        }
    }
    if (auto ifNoneMatch = present(r, "If-None-Match")) {
        if (listMatches(*ifNoneMatch, v.etag, TagMatch::Weak)) {
            // Only GET and HEAD can be answered from the client's copy. For other methods a match
            // means the condition failed.
            return isGetOrHead(r) ? Precondition::NotModified : Precondition::Failed;
        }
    } else if (auto since = present(r, "If-Modified-Since");
               since && v.lastModified && isGetOrHead(r)) {
        auto date = parseHttpDate(*since);
        // A date later than the modification time also counts as current, unlike in ifRangeHolds,
        // which wants equality.
        if (date && *v.lastModified <= *date) {
            return Precondition::NotModified;
        }
    }
    return Precondition::Proceed;
}

bool ifRangeHolds(std::string_view ifRange, const Validators& v, std::time_t now) noexcept {
    ifRange = trimOws(ifRange);
    if (ifRange.empty()) {
        return true;
    }
    if (ifRange.front() == '"' || ifRange.starts_with("W/")) {
        // The tag must fill the whole value, which rules out lists and trailing text. A malformed
        // tag has length 0 and cannot equal the size of a non-empty value.
        return tagLength(ifRange) == ifRange.size() && tagsEqual(ifRange, v.etag, TagMatch::Strong);
    }
    // A date is a strong validator only when the file has been left alone
    // for at least a second before this answer.
    auto date = parseHttpDate(ifRange);
    // With both dates at 100, the range holds when now is 101 but not when it is 100, since the
    // file could still change within that second.
    return date && v.lastModified && *date == *v.lastModified && *v.lastModified < now;
}

std::optional<std::time_t> parseHttpDate(std::string_view s) noexcept {
    DateParts p;
    if (imfFixdate(s, p) || rfc850Date(s, p)) {
        return toTime(p);
    }
    // A layout that failed midway may have filled some fields, so the last attempt starts afresh.
    p = DateParts{};
    if (asctimeDate(s, p)) {
        return toTime(p);
    }
    return std::nullopt;
}

EntityTagText& EntityTagText::field(std::uint64_t v) noexcept {
    // A length of 1 means only the opening quote is there, so the first field gets no dash.
    if (len_ > 1) {
        put('-');
    }
    // Sixteen hex digits hold any 64-bit value. They come out lowest first, so 0x1f is stored as
    // "f1" and written back reversed; the do loop makes zero yield "0".
    char tmp[16];
    std::size_t n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (n > 0) {
        put(tmp[--n]);
    }
    return *this;
}

EntityTagText& EntityTagText::word(std::string_view w) noexcept {
    if (len_ > 1) {
        put('-');
    }
    // Characters are copied as given, so the word must hold only those legal in a tag. Once the
    // buffer is full, put drops the rest.
    for (char c : w) {
        put(c);
    }
    return *this;
}

} // namespace lumbra::http
