/*
 * Pins down the text rules for paths and names: lexical path cleaning and joining, Unicode
 * lower-casing, decimal digits, and the lookup key that normalizeName makes. Each table pairs an
 * input with its exact output bytes, and the trace names the failing input. The groups build on
 * one another in meaning: a normalized name shows path cleaning, lower-casing and replacement of
 * bad bytes all at once.
 */
#include "common/entry.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

// A ".." removes the name before it, vanishes at the root and is kept at the start of a relative
// path. So "a/../../b" loses "a" to the first ".." and keeps the second, giving "../b".
TEST(PathClean, LexicalRules) {
    struct Case {
        const char* in;
        const char* want;
    } const kCases[] = {
        {"", "."},
        {"/", "/"},
        {"abc", "abc"},
        {"a//b", "a/b"},
        {"a/./b", "a/b"},
        {"a/b/", "a/b"},
        {"/../x", "/x"},
        {"../../x", "../../x"},
        {"a/../../b", "../b"},
        {"/a/b/../../..", "/"},
        {"./", "."},
        {"a/..", "."},
        {"//a//b//", "/a/b"},
        {"/a/.../b", "/a/.../b"},
        {"/..a/b..", "/..a/b.."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(path::clean(c.in), c.want);
        EXPECT_TRUE(path::isClean(c.want));
        // isClean must agree with clean: "abc" is its own result and counts as clean, while "a//b"
        // becomes "a/b" and does not.
        EXPECT_EQ(path::isClean(c.in), std::string(c.in) == c.want);
    }
}

TEST(PathJoin, CleansAndDropsExtraSeparators) {
    EXPECT_EQ(path::join("content", "/x.txt"), "content/x.txt");
    EXPECT_EQ(path::join("/srv/content/", "a/b"), "/srv/content/a/b");
    EXPECT_EQ(path::join("./dir", "pak0.pak"), "dir/pak0.pak");
    EXPECT_EQ(path::join("", "x"), "x");
    EXPECT_EQ(path::join("d", ""), "d");
}

TEST(TextLower, UnicodeOneToOneMappingAndReplacement) {
    struct Case {
        std::string in;
        std::string want;
    } const kCases[] = {
        {"Sound/Door.WAV", "sound/door.wav"},
        {"\xC3\x84pfel", "\xC3\xA4pfel"},           // Ä -> ä
        {"\xC4\xB0", "i"},                          // İ -> i (one-to-one, no combining dot)
        {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},   // Σ -> σ everywhere (no final-sigma rule)
        {"\xE2\x84\xAA", "k"},                      // KELVIN SIGN -> k, shorter
        {"\xE1\xBE\x88", "\xE1\xBE\x80"},           // titlecase with ypogegrammeni
        {"\xD0\x96", "\xD0\xB6"},                   // Ж -> ж
        {"\xFF", "\xEF\xBF\xBD"},                   // invalid byte -> U+FFFD
        {"a\xC0\xAF", "a\xEF\xBF\xBD\xEF\xBF\xBD"}, // overlong: one U+FFFD per byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // truncated sequence
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                         // a real U+FFFD stays
        {"\xF0\x9D\x90\x80", "\xF0\x9D\x90\x80"}, // MATHEMATICAL BOLD A has no mapping
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(text::toLower(c.in), c.want);
    }
}

TEST(TextDigits, UnicodeDecimalDigits) {
    EXPECT_TRUE(text::isDecimalDigit('7'));
    EXPECT_TRUE(text::isDecimalDigit(0x0663));  // ARABIC-INDIC DIGIT THREE
    EXPECT_TRUE(text::isDecimalDigit(0xFF19));  // FULLWIDTH DIGIT NINE
    EXPECT_FALSE(text::isDecimalDigit(0x00B2)); // SUPERSCRIPT TWO is not Nd
    EXPECT_FALSE(text::isDecimalDigit('x'));
}

// Unlike path cleaning, a leading ".." is dropped and an empty result stays empty instead of
// becoming ".". For "maps\..\..\E1M1.bsp" the backslashes act as separators, the first ".."
// removes "maps", the second has nothing left to remove, and lower-casing leaves "e1m1.bsp".
TEST(NormalizeName, KeysHaveNoSeparatorsDotsOrCase) {
    struct Case {
        std::string in;
        std::string want;
    } const kCases[] = {
        {"Sound\\Door.WAV", "sound/door.wav"},
        {"./a//B", "a/b"},
        {"../../x", "x"},
        {"/", ""},
        {"a/..", ""},
        {"maps\\..\\..\\E1M1.bsp", "e1m1.bsp"},
        {"dir/", "dir"},
        {"\xFFName", "\xEF\xBF\xBDname"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalizeName(c.in), c.want);
    }
}

} // namespace
} // namespace lumbra
