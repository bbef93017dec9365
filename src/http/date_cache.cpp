/*
 * Builds the fixed-width date text by passing a write pointer from one small helper to the next,
 * with English names from tables, so the locale has no effect. The current second's text is kept
 * per thread, so callers need no lock.
 */
#include "http/date_cache.hpp"

#include "platform/clock.hpp"

namespace lumbra::http {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// `v` must be 0 to 99; 7 becomes "07".
char* put2(char* p, int v) noexcept {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

char* put3(char* p, const char* s) noexcept {
    *p++ = s[0];
    *p++ = s[1];
    *p++ = s[2];
    return p;
}

} // namespace

void formatHttpDate(std::time_t t, char* out) noexcept {
    struct tm g {};
    platform::utcTime(t, g);
    int year = g.tm_year + 1900;
    char* p = out;
    p = put3(p, kDays[g.tm_wday]);
    *p++ = ',';
    *p++ = ' ';
    p = put2(p, g.tm_mday);
    *p++ = ' ';
    p = put3(p, kMonths[g.tm_mon]);
    *p++ = ' ';
    // 1994 goes out as 19, then 94.
    p = put2(p, (year / 100) % 100);
    p = put2(p, year % 100);
    *p++ = ' ';
    p = put2(p, g.tm_hour);
    *p++ = ':';
    p = put2(p, g.tm_min);
    *p++ = ':';
    p = put2(p, g.tm_sec);
    *p++ = ' ';
    *p++ = 'G';
    *p++ = 'M';
    *p++ = 'T';
}

std::string_view httpDateNow() noexcept {
    thread_local std::time_t cachedSecond = -1;
    thread_local char buf[kHttpDateLength];
    std::time_t now = std::time(nullptr);
    // Testing for inequality also refreshes the text when the clock is set back.
    if (now != cachedSecond) {
        formatHttpDate(now, buf);
        cachedSecond = now;
    }
    return {buf, kHttpDateLength};
}

} // namespace lumbra::http
