/*
 * Runs tables of header values through the functions that decide conditional requests. Dates and
 * entity tags are checked alone first, then as the If-* fields of a request, which TestFields
 * assembles from name and value pairs, and as If-Range values. The main precondition and If-Range
 * tables share one resource state, the tag "tag" with kNov1994 as modification time. The last test
 * covers the builder of tag text and feeds its result back into the matcher.
 */
#include "http/conditional.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbra::http {
namespace {

// 1994-11-06 08:49:37 UTC
constexpr std::time_t kNov1994 = 784111777;

TEST(ParseHttpDate, AcceptsTheThreeFormsAndNothingElse) {
    struct Case {
        const char* text;
        // nullopt stands for a refused text. It cannot be confused with 0, which is a valid
        // result: midnight on 1 January 1970.
        std::optional<std::time_t> when;
    };
    // The day name has to be a known one but is not compared with the date: 16 November 1994 was a
    // Wednesday and is accepted as Sun. Leap years follow the Gregorian rule, so 29 February
    // exists in 2000 but not in 1900. The value for 2100 does not fit a signed 32-bit integer.
    const Case kCases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
        {"Sun Nov  6 08:49:37 1994", kNov1994},
        {"Sun Nov 16 08:49:37 1994", kNov1994 + 10 * 86400},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
        {"Fri, 01 Jan 2100 00:00:00 GMT", 4102444800},
        // Two-digit years below 70 are this century's.
        {"Monday, 01-Jan-01 00:00:00 GMT", 978307200},
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        // Not a date.
        {"", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 31 Apr 1994 08:49:37 GMT", std::nullopt},
        {"Mon, 29 Feb 1900 00:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"784111777", std::nullopt},
        {"\"abc\"", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseHttpDate(c.text), c.when);
    }
}

TEST(ListMatches, StrongAndWeakComparison) {
    struct Case {
        const char* list;
        const char* etag;
        bool strong;
        bool weak;
    };
    // A W/ prefix in the list rules out a strong match but not a weak one; * matches both ways,
    // even against an empty tag. Items are read from left to right: in "b", garbage, "a" the scan
    // ends at garbage, so the matching tag after it is not reached.
    const Case kCases[] = {
        {"\"a\"", "\"a\"", true, true},
        {"W/\"a\"", "\"a\"", false, true},
        {"\"b\", \"a\"", "\"a\"", true, true},
        {" ,\t\"b\" ,, W/\"a\" ", "\"a\"", false, true},
        {"\"A\"", "\"a\"", false, false},
        {"\"a\"", "", false, false},
        {"*", "", true, true},
        {"\"b\", *", "\"a\"", true, true},
        // Anything malformed ends the list.
        {"a", "\"a\"", false, false},
        {"garbage, *", "\"a\"", false, false},
        {"\"b\", garbage, \"a\"", "\"a\"", false, false},
        {"\"a", "\"a\"", false, false},
        {"w/\"a\"", "\"a\"", false, false},
        {"\"a b\"", "\"a b\"", false, false},
        {"", "\"a\"", false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.list) + " vs " + c.etag);
        EXPECT_EQ(listMatches(c.list, c.etag, TagMatch::Strong), c.strong);
        EXPECT_EQ(listMatches(c.list, c.etag, TagMatch::Weak), c.weak);
    }
}

// Owns the strings and the field list that a request is built from, so the object has to stay
// alive while its req is in use.
struct TestFields {
    std::vector<std::pair<std::string, std::string>> storage;
    std::vector<HeaderField> view;
    Request req;

    TestFields(std::string_view method, std::vector<std::pair<std::string, std::string>> f)
        : storage(std::move(f)) {
        // Reads the member and not the parameter, which was moved from. view is complete before it
        // is handed to req, so no later growth can move its elements.
        for (const auto& [n, v] : storage) {
            view.push_back({n, v});
        }
        req.method = method;
        req.fields = view;
    }
};

// The If-* fields in the order and with the precedence of the standard: a
// field decided by an earlier one is not looked at.
TEST(EvaluatePreconditions, OrderAndPrecedence) {
    const Validators v{"\"tag\"", kNov1994};
    // One day earlier, the exact second and one day later than kNov1994. Equality counts as not
    // modified: same passes If-Unmodified-Since and gives NotModified for If-Modified-Since.
    const std::string before = "Sat, 05 Nov 1994 08:49:37 GMT";
    const std::string same = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::string after = "Mon, 07 Nov 1994 08:49:37 GMT";
    using P = Precondition;
    struct Case {
        const char* method;
        std::vector<std::pair<std::string, std::string>> fields;
        Precondition outcome;
    };
    // An earlier field can settle a later one: with a matching If-Match, a before date in
    // If-Unmodified-Since gives Proceed, although alone it gives Failed. A matching If-Match does
    // not end the evaluation, however, and If-None-Match can still turn the result into
    // NotModified. An empty If-Match value counts as absent, and a date that does not parse is
    // ignored instead of failing the request.
    const std::vector<Case> kCases = {
        {"GET", {}, P::Proceed},
        // If-Match: strong comparison.
        {"GET", {{"If-Match", "\"tag\""}}, P::Proceed},
        {"GET", {{"If-Match", "W/\"tag\""}}, P::Failed},
        {"GET", {{"If-Match", "\"other\""}}, P::Failed},
        {"GET", {{"If-Match", "*"}}, P::Proceed},
        {"POST", {{"If-Match", "\"other\""}}, P::Failed},
        {"GET", {{"If-Match", ""}}, P::Proceed},
        // If-Unmodified-Since, only without If-Match.
        {"GET", {{"If-Unmodified-Since", before}}, P::Failed},
        {"GET", {{"If-Unmodified-Since", same}}, P::Proceed},
        {"GET", {{"If-Unmodified-Since", after}}, P::Proceed},
        {"POST", {{"If-Unmodified-Since", before}}, P::Failed},
        {"GET", {{"If-Unmodified-Since", "yesterday"}}, P::Proceed},
        {"GET", {{"If-Match", "\"tag\""}, {"If-Unmodified-Since", before}}, P::Proceed},
        {"GET", {{"If-Match", "\"x\""}, {"If-Unmodified-Since", after}}, P::Failed},
        // If-None-Match: weak comparison; 304 for GET and HEAD, else 412.
        {"GET", {{"If-None-Match", "\"tag\""}}, P::NotModified},
        {"HEAD", {{"If-None-Match", "W/\"tag\""}}, P::NotModified},
        {"GET", {{"If-None-Match", "\"x\", \"tag\""}}, P::NotModified},
        {"GET", {{"If-None-Match", "\"x\""}}, P::Proceed},
        {"POST", {{"If-None-Match", "\"tag\""}}, P::Failed},
        {"PUT", {{"If-None-Match", "*"}}, P::Failed},
        // If-Modified-Since: GET and HEAD only, and never beside If-None-Match.
        {"GET", {{"If-Modified-Since", same}}, P::NotModified},
        {"HEAD", {{"If-Modified-Since", after}}, P::NotModified},
        {"GET", {{"If-Modified-Since", before}}, P::Proceed},
        {"POST", {{"If-Modified-Since", after}}, P::Proceed},
        {"GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37"}}, P::Proceed},
        {"GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", after}}, P::Proceed},
        {"GET", {{"If-None-Match", "\"tag\""}, {"If-Modified-Since", before}}, P::NotModified},
        // A failed If-Match wins over everything after it.
        {"GET", {{"If-Match", "\"x\""}, {"If-None-Match", "\"tag\""}}, P::Failed},
        {"GET", {{"If-Unmodified-Since", before}, {"If-None-Match", "\"tag\""}}, P::Failed},
        {"GET", {{"If-Match", "\"tag\""}, {"If-None-Match", "\"tag\""}}, P::NotModified},
        // Field names are case-insensitive; only the first line counts.
        {"GET", {{"if-none-match", "\"tag\""}}, P::NotModified},
        {"GET", {{"If-Match", "\"x\""}, {"If-Match", "\"tag\""}}, P::Failed},
    };
    for (const auto& c : kCases) {
        std::string trace = c.method;
        for (const auto& [n, val] : c.fields) {
            trace += " | " + n + ": " + val;
        }
        SCOPED_TRACE(trace);
        TestFields f(c.method, c.fields);
        EXPECT_EQ(evaluatePreconditions(f.req, v), c.outcome);
    }
}

TEST(EvaluatePreconditions, WithoutValidatorsOnlyStarCanMatch) {
    const Validators none{};
    struct Case {
        const char* name;
        const char* value;
        Precondition outcome;
    };
    // A quoted empty tag must not match the absent one. For a file modified between 1970 and 2100
    // the two dates would give NotModified and Failed; without a modification time both are
    // ignored.
    const Case kCases[] = {
        {"If-Match", "*", Precondition::Proceed},
        {"If-Match", "\"\"", Precondition::Failed},
        {"If-None-Match", "*", Precondition::NotModified},
        {"If-None-Match", "\"\"", Precondition::Proceed},
        {"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT", Precondition::Proceed},
        {"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT", Precondition::Proceed},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.value);
        TestFields f("GET", {{c.name, c.value}});
        EXPECT_EQ(evaluatePreconditions(f.req, none), c.outcome);
    }
}

TEST(IfRangeHolds, StrongTagOrExactOldEnoughDate) {
    const Validators v{"\"tag\"", kNov1994};
    const std::time_t later = kNov1994 + 3600;
    struct Case {
        const char* ifRange;
        std::time_t now;
        bool holds;
    };
    // An empty value sets no condition, so it holds. Otherwise one strong tag is needed, not a
    // list or *, or a date equal to the modification time: a second either way fails, even the
    // later one that If-Unmodified-Since would accept. The date also needs distance from now: an
    // hour is enough, the same second is not.
    const Case kCases[] = {
        {"", later, true},
        {"\"tag\"", later, true},
        {" \"tag\" ", later, true},
        {"W/\"tag\"", later, false},
        {"\"other\"", later, false},
        {"\"tag\", \"other\"", later, false},
        {"*", later, false},
        {"Sun, 06 Nov 1994 08:49:37 GMT", later, true},
        {"Sunday, 06-Nov-94 08:49:37 GMT", later, true},
        {"Sun, 06 Nov 1994 08:49:38 GMT", later, false},
        {"Sun, 06 Nov 1994 08:49:36 GMT", later, false},
        // Modified within the current second: the date is not a strong validator.
        {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994, false},
        {"garbage", later, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.ifRange);
        EXPECT_EQ(ifRangeHolds(c.ifRange, v, c.now), c.holds);
    }
    // Both values hold in the table; with no tag and no modification time there is nothing to
    // compare them with.
    EXPECT_FALSE(ifRangeHolds("\"tag\"", Validators{}, later));
    EXPECT_FALSE(ifRangeHolds("Sun, 06 Nov 1994 08:49:37 GMT", Validators{}, later));
}

TEST(EntityTagText, HexFieldsJoinedAndQuoted) {
    EntityTagText t;
    EXPECT_EQ(t.view(), "\"\"");
    // Numbers are written as lower-case hex without leading zeros, words as they are, with a dash
    // between parts: 0x1f becomes 1f.
    t.field(0).field(0x1f).field(0xFFFFFFFFFFFFFFFFull).word("g");
    EXPECT_EQ(t.view(), "\"0-1f-ffffffffffffffff-g\"");
    // A tag too long for the buffer is cut, never left without its quotes.
    EntityTagText longTag;
    // Forty fields of 16 digits, 39 dashes and two quotes would take 681 characters, far more than
    // the 192 allowed below.
    for (int i = 0; i < 40; ++i) {
        longTag.field(0xFFFFFFFFFFFFFFFFull);
    }
    const std::string_view v = longTag.view();
    EXPECT_EQ(v.front(), '"');
    EXPECT_EQ(v.back(), '"');
    EXPECT_LE(v.size(), 192u);
    // Matching the tag against itself shows that it still parses as one well-formed tag after the
    // cut.
    EXPECT_TRUE(listMatches(v, v, TagMatch::Strong));
}

} // namespace
} // namespace lumbra::http
