/*
 * Checks how a YAML scalar gets its kind, its short tag and its value, first from plain text alone
 * and then with an explicit tag in front. The tables compare one string, made by classify from the
 * kind and the tag, so a mismatch in either shows up in the same message. Decoded values are
 * checked separately, because that string does not carry them.
 */
#include "yaml/yaml_scalar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace lumbra::yaml {
namespace {

const char* kindName(ScalarKind k) {
    switch (k) {
    case ScalarKind::Null:
        return "null";
    case ScalarKind::Bool:
        return "bool";
    case ScalarKind::Int:
        return "int";
    case ScalarKind::Uint:
        return "uint";
    case ScalarKind::Float:
        return "float";
    case ScalarKind::Text:
        return "text";
    case ScalarKind::Timestamp:
        return "timestamp";
    }
    // There is no default case above, so a compiler can warn when a new kind lacks a name; this
    // line only serves a value outside the enumerators.
    return "?";
}

// The kind and the tag named in messages, as "kind tag".
std::string classify(const Resolved& r) {
    return std::string(kindName(r.kind)) + " " + r.tag;
}

TEST(YamlScalar, PlainScalarsResolveByTheirText) {
    struct Case {
        const char* text;
        const char* want;
    };
    // The large integers sit on the edges of the 64-bit types: 9223372036854775808 is one more
    // than a signed value holds, so it becomes uint but keeps the tag !!int, and
    // 18446744073709551616 is one more than an unsigned value holds, so it falls to float. 1e400
    // is beyond a double and stays text.
    const Case kCases[] = {
        {"", "null !!null"},
        {"~", "null !!null"},
        {"NULL", "null !!null"},
        {"nULL", "text !!str"},
        {"True", "bool !!bool"},
        {"yes", "text !!str"},
        {"0x_1F", "int !!int"},
        {"-0b11", "int !!int"},
        {"09", "float !!float"}, // not octal: a decimal float
        {"-9223372036854775808", "int !!int"},
        {"9223372036854775808", "uint !!int"},
        {"18446744073709551616", "float !!float"},
        {"-9223372036854775809", "float !!float"},
        {"1__0", "int !!int"},
        {"._5", "text !!str"},
        {".5_0", "float !!float"},
        {"1e400", "text !!str"},
        {"+.INF", "float !!float"},
        {".NaN", "float !!float"},
        {"2001-12-14", "timestamp !!timestamp"},
        {"2001-12-14t21:59:43.10-05:00", "timestamp !!timestamp"},
        {"2001-12-14 21:59:43.10", "timestamp !!timestamp"},
        {"2001-12-14T21:59:43+5:00", "text !!str"},
        {"2001-13-14", "text !!str"},
        {"12:30", "text !!str"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(classify(resolvePlain(c.text, true)), c.want) << c.text;
    }
    // The same date resolved as a timestamp in the table above; with false as the second argument
    // it must stay text.
    EXPECT_EQ(classify(resolvePlain("2001-12-14", false)), "text !!str");
}

TEST(YamlScalar, PlainValues) {
    // The digits after 0o are octal: 1 * 8 + 7 = 15.
    EXPECT_EQ(resolvePlain("0o17", true).i, 15);
    EXPECT_EQ(resolvePlain("-1_000", true).i, -1000);
    EXPECT_EQ(resolvePlain("18446744073709551615", true).u, 18446744073709551615ULL);
    EXPECT_TRUE(resolvePlain("false", true).b == false && resolvePlain("TRUE", true).b);
    EXPECT_DOUBLE_EQ(resolvePlain("-2.5e1", true).f, -25.0);
    // isinf accepts either sign, so the sign needs its own comparison.
    EXPECT_TRUE(std::isinf(resolvePlain("-.inf", true).f) && resolvePlain("-.inf", true).f < 0);
}

TEST(YamlScalar, TagsDecideBeforeTheText) {
    struct Case {
        const char* tag;
        const char* value;
        const char* want; // or the error message
    };
    // "?" leaves the choice to the text, while "!" forces a string even for 12. A core tag may
    // widen, as 3 does to float, but 1.5 as an int is an error that names the kind the text
    // resolved to. A local tag keeps its own name and yields text.
    const Case kCases[] = {
        {"?", "12", "int !!int"},
        {"!", "12", "text !!str"},
        {"tag:yaml.org,2002:str", "true", "text !!str"},
        {"tag:yaml.org,2002:binary", "aGk=", "text !!str"},
        {"tag:yaml.org,2002:float", "3", "float !!float"},
        {"tag:yaml.org,2002:int", "0x10", "int !!int"},
        {"tag:yaml.org,2002:timestamp", "2001-01-02", "timestamp !!timestamp"},
        {"!local", "12", "text !local"},
        {"tag:yaml.org,2002:int", "1.5", "cannot decode !!float `1.5` as a !!int"},
        {"tag:yaml.org,2002:bool", "yes", "cannot decode !!str `yes` as a !!bool"},
        {"tag:yaml.org,2002:null", "x", "cannot decode !!str `x` as a !!null"},
    };
    for (const auto& c : kCases) {
        auto r = resolveScalar(c.tag, c.value);
        // Success and failure share one expected column: a result is classified, an error gives
        // its message.
        EXPECT_EQ(r ? classify(*r) : r.error().message, c.want) << c.tag << " " << c.value;
    }
    EXPECT_EQ(shortTag("tag:yaml.org,2002:seq"), "!!seq");
    EXPECT_EQ(shortTag("!x"), "!x");
}

} // namespace
} // namespace lumbra::yaml
