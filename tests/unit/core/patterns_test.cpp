/*
 * Pins down the regular expression wrapper: which patterns compile, the exact error text for those
 * that don't, and where a match begins and ends. The tests compile small patterns and compare the
 * results with fixed tables. A last test covers lists of patterns, where one match is enough.
 * Error texts are compared in full, so a change of wording or quoting in the wrapper shows up
 * here.
 */
#include "core/patterns.hpp"
#include "support/search_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumbra {
namespace {

using test::compiledPattern;

TEST(Pattern, CompileErrorsUseTheSystemsWording) {
    struct Case {
        // A std::string rather than a C string, because one case holds a NUL byte and needs its
        // explicit length of 4.
        std::string pattern;
        std::string want;
    };
    const std::string pre = "error parsing regexp: ";
    // Each message quotes the whole pattern first and the offending part last: for "x[a" the part
    // is "[a", and for "a{2}{3}" it is "{2}{3}". The part is given as raw bytes in backquotes even
    // where the pattern before it had to be escaped, as with the byte FF.
    const Case kCases[] = {
        {"a(", "regexp: Compile(`a(`): " + pre + "missing closing ): `a(`"},
        {"a)", "regexp: Compile(`a)`): " + pre + "unexpected ): `a)`"},
        {"x[a", "regexp: Compile(`x[a`): " + pre + "missing closing ]: `[a`"},
        {"[z-a]", "regexp: Compile(`[z-a]`): " + pre + "invalid character class range: `z-a`"},
        {"[[:nope:]]",
         "regexp: Compile(`[[:nope:]]`): " + pre + "invalid character class range: `[:nope:]`"},
        {"\\pX", "regexp: Compile(`\\pX`): " + pre + "invalid character class range: `\\pX`"},
        {"a\\", "regexp: Compile(`a\\`): " + pre + "trailing backslash at end of expression: ``"},
        {"*a", "regexp: Compile(`*a`): " + pre + "missing argument to repetition operator: `*`"},
        {"a|+", "regexp: Compile(`a|+`): " + pre + "missing argument to repetition operator: `+`"},
        {"a**", "regexp: Compile(`a**`): " + pre + "invalid nested repetition operator: `**`"},
        {"a{2}{3}",
         "regexp: Compile(`a{2}{3}`): " + pre + "invalid nested repetition operator: `{2}{3}`"},
        {"a{1001}", "regexp: Compile(`a{1001}`): " + pre + "invalid repeat count: `{1001}`"},
        {"(?z)", "regexp: Compile(`(?z)`): " + pre + "invalid or unsupported Perl syntax: `(?z`"},
        {"(?P=n)",
         "regexp: Compile(`(?P=n)`): " + pre + "invalid or unsupported Perl syntax: `(?P`"},
        {"(?P<n", "regexp: Compile(`(?P<n`): " + pre + "invalid named capture: `(?P<n`"},
        {"(?P<a-b>x)",
         "regexp: Compile(`(?P<a-b>x)`): " + pre + "invalid named capture: `(?P<a-b>`"},
        {"\\8", "regexp: Compile(`\\8`): " + pre + "invalid escape sequence: `\\8`"},
        {"a\\Z", "regexp: Compile(`a\\Z`): " + pre + "invalid escape sequence: `\\Z`"},
        // \C ("any byte") is not part of our syntax, wherever it stands.
        {"x\\Cy", "regexp: Compile(`x\\Cy`): " + pre + "invalid escape sequence: `\\C`"},
        {"(\\C", "regexp: Compile(`(\\C`): " + pre + "invalid escape sequence: `\\C`"},
        {"[\\C]", "regexp: Compile(`[\\C]`): " + pre + "invalid escape sequence: `\\C`"},
        // Quoting of the pattern itself: backquotes unless that is impossible.
        {"a`(", "regexp: Compile(\"a`(\"): " + pre + "missing closing ): `a`(`"},
        {"a\n(", "regexp: Compile(\"a\\n(\"): " + pre + "missing closing ): `a\n(`"},
        {"\t(", "regexp: Compile(`\t(`): " + pre + "missing closing ): `\t(`"},
        {std::string("\"\\\0(", 4), "regexp: Compile(\"\\\"\\\\\\x00(\"): " + pre +
                                        "missing closing ): `" + std::string("\"\\\0(", 4) + "`"},
        {"\xC3\xA9(", "regexp: Compile(`\xC3\xA9(`): " + pre + "missing closing ): `\xC3\xA9(`"},
        {"a\xFF", "regexp: Compile(\"a\\xff\"): " + pre + "invalid UTF-8: `\xFF`"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pattern);
        auto p = Pattern::compile(c.pattern);
        // The error may be read only after a failed compile, so the test stops here if the pattern
        // was accepted.
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message, c.want);
    }
}

TEST(Pattern, AcceptsTheUsualSyntax) {
    // These are the near neighbours of refused patterns. Between \Q and \E the text \C is literal,
    // and in "\\\\C" the backslash itself is escaped, so neither counts as the refused \C. A
    // repeat count of 1000 is still accepted, while 1001 is not.
    const char* kPatterns[] = {
        "",        "^/data/",     "\\.(pak|pkz)$", "(?i)readme", "\\Q\\C\\E", "\\\\C",
        "[\\d_]+", "(?P<name>x)", "a{2,1000}",     "\\p{Greek}", "^$",        "x*?",
    };
    for (const char* p : kPatterns) {
        SCOPED_TRACE(p);
        auto r = Pattern::compile(p);
        ASSERT_TRUE(r) << r.error().message;
        // The source text is kept as written, including flags and quoting.
        EXPECT_EQ(r->text(), p);
    }
}

TEST(Pattern, MatchingSemantics) {
    struct Case {
        const char* pattern;
        std::string subject;
        bool matches;
        // Offsets count bytes and the end is exclusive. In "textures/a.pak" the dot is at offset
        // 10 and the four bytes of ".pak" end at 14. Cases that don't match leave both at 0, and
        // they are not compared.
        std::size_t begin = 0; // of the leftmost-first match
        std::size_t end = 0;
    };
    const Case kCases[] = {
        {"", "", true, 0, 0},
        {"", "anything", true, 0, 0},
        {"b", "abcb", true, 1, 2},               // unanchored, leftmost
        {"^/f|^/files", "/files/x", true, 0, 2}, // first alternative wins, not longest
        {"^/files|^/f", "/files/x", true, 0, 6},
        {"a+", "baaa", true, 1, 4}, // greedy within the chosen branch
        {"a+?", "baaa", true, 1, 2},
        {"abc", "xABC", false}, // case-sensitive by default
        {"(?i)abc", "xABC", true, 1, 4},
        {"^.$", "\n", false},            // "." does not match a newline
        {"^.$", "\xC3\xA9", true, 0, 2}, // one character, two bytes
        {"^b", "a\nb", false},           // ^ and $ only at the text's ends
        {"a$", "a\nb", false},
        {"^$", "", true, 0, 0},
        {"^$", "x", false},
        {"x*", "abc", true, 0, 0}, // empty match at the start
        {"\\.pak$", "textures/a.pak", true, 10, 14},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
        const Pattern p = compiledPattern(c.pattern);
        EXPECT_EQ(p.matches(c.subject), c.matches);
        // matches() and find() must agree on whether there is a match at all, so both run on every
        // subject.
        const auto span = p.find(c.subject);
        ASSERT_EQ(span.has_value(), c.matches);
        if (span) {
            EXPECT_EQ(span->begin, c.begin);
            EXPECT_EQ(span->end, c.end);
        }
    }
}

TEST(Pattern, DefaultAndMovedFromMatchEverything) {
    // A default pattern behaves like the empty expression: it finds an empty match at offset 0,
    // hence the end of 0 for "abc".
    const Pattern none;
    EXPECT_EQ(none.text(), "");
    EXPECT_TRUE(none.matches(""));
    EXPECT_TRUE(none.matches("x"));
    ASSERT_TRUE(none.find("abc"));
    EXPECT_EQ(none.find("abc")->end, 0U);

    // The move must carry over both the compiled expression and its text. Refusing "y" shows that
    // b did not end up as a match-all default.
    Pattern a = compiledPattern("^x$");
    Pattern b = std::move(a);
    EXPECT_TRUE(b.matches("x"));
    EXPECT_FALSE(b.matches("y"));
    EXPECT_EQ(b.text(), "^x$");
}

TEST(MatchRegexpList, AnyPatternMatches) {
    std::vector<Pattern> list;
    // An empty list matches nothing, not even the empty string, unlike an empty pattern, which
    // matches everything. A list that isn't configured therefore selects no names.
    EXPECT_FALSE(matchRegexpList(list, ""));
    EXPECT_FALSE(matchRegexpList(list, "a.txt"));
    list.push_back(compiledPattern("\\.txt$"));
    list.push_back(compiledPattern("^docs/"));
    EXPECT_TRUE(matchRegexpList(list, "a.txt"));
    EXPECT_TRUE(matchRegexpList(list, "docs/a.bin"));
    EXPECT_FALSE(matchRegexpList(list, "a.bin"));
    // The list adds no case folding of its own. A pattern needs (?i), or the caller a lower-cased
    // name, for this to match.
    EXPECT_FALSE(matchRegexpList(list, "a.TXT"));
}

} // namespace
} // namespace lumbra
