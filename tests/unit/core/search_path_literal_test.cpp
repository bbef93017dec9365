/*
 * Checks the shortcut that compares plain text where an expression such as "^/pak/" is only an
 * anchored prefix. One test fixes which expressions qualify, the other resolves the same paths
 * with and without the shortcut and requires equal results.
 */
#include "core/directory_place.hpp"
#include "core/search_path.hpp"
#include "support/search_table.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace lumbra {
namespace {

// The text is returned without its caret. Refusing is the cautious answer: "^/a\\.b" and the
// non-ASCII prefix could be compared as text too, but running the expression gives the right
// result anyway.
TEST(AnchoredLiteral, OnlyPlainAnchoredText) {
    struct Case {
        const char* match;
        const char* want; // nullptr: the expression must run
    } const kCases[] = {
        {"^/pak/", "/pak/"},   {"^/a b/", "/a b/"},  {"^/a-b_c~d/", "/a-b_c~d/"},
        {"^", nullptr},        {"", nullptr},        {"/pak/", nullptr},
        {"^/p.k/", nullptr},   {"^/pak/$", nullptr}, {"^/(?i)pak/", nullptr},
        {"^/pa[k]/", nullptr}, {"^/a|^/b", nullptr}, {"^/a+/", nullptr},
        {"^/a\\.b", nullptr},  {"^/x{2}", nullptr},  {"^/\xc3\xa9/", nullptr},
        {"^/a*", nullptr},     {"^/a?", nullptr},    {"^^/a", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.match);
        auto got = anchoredLiteral(c.match);
        if (c.want == nullptr) {
            EXPECT_FALSE(got.has_value());
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.want);
        }
    }
}

// The same table resolved through the expressions and through the literal
// shortcut gives the same list and remainder for every path.
std::string resolveWith(std::initializer_list<const char*> patterns, bool shortcut,
                        std::string_view path) {
    std::vector<test::TableRow> rows;
    for (const char* pattern : patterns) {
        // The directory's path is the pattern itself, so the result names the row that won.
        // Nothing is opened.
        rows.push_back({pattern, {std::make_shared<const DirectoryPlace>(pattern)}});
    }
    const auto table = test::makeTable(rows, shortcut);
    std::string buf;
    Resolution r = findSearchPath(*table, path, buf);
    std::string out = r.list == nullptr ? "none" : (*r.list)[0]->path();
    // The remainder is copied, so the returned string does not depend on buf.
    out.append("|").append(r.remainder);
    return out;
}

TEST(AnchoredLiteral, ShortcutResolvesAsTheExpressions) {
    // Overlapping, repeated and upper-case prefixes are mixed with "^/x.y/", which must run as an
    // expression. For "/a/bc" the four bytes of "/a/b" beat the three of "/a/", leaving "c".
    const auto patterns = {"^/a/", "^/a/b/", "^/t/", "^/t/", "^/F/", "^/a/b", "^/x.y/", "^/"};
    const char* const kPaths[] = {"/a/b/c", "/a/x",   "/t/x",     "/A/B/C",  "/F/x",   "/zzz/Q",
                                  "a/x",    "/a//x/", "/a/bc",    "/x_y/z",  "/x.y/z", "/",
                                  "",       "/a",     "/a/../b/", "/\xff/a/"};
    for (const char* path : kPaths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(resolveWith(patterns, true, path), resolveWith(patterns, false, path));
    }
}

} // namespace
} // namespace lumbra
