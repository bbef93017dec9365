/*
 * Exercises the path from YAML text to a usable Config: decodeConfig fills a record,
 * validateConfig judges it, and keysWaitingForRestart compares two records. Decoding cases apply a
 * small change to a default Config and compare it with the decoded one through render, which turns
 * both into text. Failure cases compare error messages, in full or by prefix, so the wording and
 * line numbers are part of what is fixed here. Decoding and validation are tested apart: a record
 * that decodes well may still be refused by validation.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

namespace lumbra {
namespace {

// One line per field, so a mismatch shows which field differs.
std::string render(const Config& c) {
    // The angle brackets keep empty items visible: {"a", "", "b"} becomes [<a><><b>], and an empty
    // list [] differs from a list holding one empty string, [<>].
    auto list = [](const std::vector<std::string>& v) {
        std::string out = "[";
        for (const auto& s : v) {
            out += "<" + s + ">";
        }
        return out + "]";
    };
    std::string out;
    out += "Listen=<" + c.Listen + ">\n";
    out += "ListenTLS=<" + c.ListenTLS + ">\n";
    out += "CertFile=<" + c.CertFile + ">\n";
    out += "KeyFile=<" + c.KeyFile + ">\n";
    out += "ContentType=<" + c.ContentType + ">\n";
    out += "RefererCheck=<" + c.RefererCheck + ">\n";
    out += "PakBlackList=" + list(c.PakBlackList) + "\n";
    out += "DirWhiteList=" + list(c.DirWhiteList) + "\n";
    // Each search path gets its own line in list order, so a missing, extra or reordered entry
    // changes the text.
    for (const auto& sp : c.SearchPaths) {
        out += "SearchPath Match=<" + sp.Match + "> Search=" + list(sp.Search) + "\n";
    }
    out += "LogLevel=" + std::to_string(c.LogLevel) + "\n";
    out += "LogTimeStamps=" + std::string(c.LogTimeStamps ? "true" : "false") + "\n";
    // Both shapes of the key go on one line, the table name first and then the extension pairs in
    // their stored order, so a mix-up between the shapes also shows.
    out += "ContentTypes=<" + c.ContentTypes.table + ">";
    for (const auto& [ext, type] : c.ContentTypes.byExtension) {
        out += " <" + ext + "=" + type + ">";
    }
    out += "\nAllowOrigin=" + list(c.AllowOrigin) + "\n";
    out += "PlainHTTP2=" + std::string(c.PlainHTTP2 ? "true" : "false") + "\n";
    // Only fields appended in this function take part in the comparison, so a new key must be
    // added here before expectDecodes can notice a wrong value for it.
    out += "Timeouts=" + std::to_string(c.HandshakeTimeout) + "/" +
           std::to_string(c.HeaderTimeout) + "/" + std::to_string(c.IdleTimeout) + "/" +
           std::to_string(c.SendTimeout) + "\n";
    return out;
}

// Encodes text as UTF-16 with a byte-order mark. Each input char becomes one code unit with a zero
// high byte, which is right only for ASCII: "L" becomes 4C 00 in little-endian order and 00 4C in
// big-endian order.
std::string utf16(std::string_view ascii, bool bigEndian) {
    // Neither mark contains a zero byte, so building the string from a C literal keeps both of its
    // bytes.
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char ch : ascii) {
        if (bigEndian) {
            out.push_back('\0');
            out.push_back(ch);
        } else {
            out.push_back(ch);
            out.push_back('\0');
        }
    }
    return out;
}

// A document and what it must decode to: a change applied to the defaults.
struct DecodeCase {
    const char* name;
    // A std::string rather than a C string, because the UTF-16 documents contain zero bytes that
    // would end a C string early.
    std::string yaml;
    // Receives a default Config and sets just the fields the document should change; an empty
    // lambda states that the document changes nothing.
    std::function<void(Config&)> want;
};

// Decodes each document into a fresh Config and compares it with a default one changed by the
// case. The array is taken by reference so that its length N is deduced. A failed ASSERT returns
// from this helper only: the remaining cases of the table are skipped, but the calling test goes
// on.
template <std::size_t N> void expectDecodes(const DecodeCase (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config got;
        auto r = decodeConfig(c.yaml, got);
        // GoogleTest evaluates the streamed text only when the check fails, so the error is not
        // read from a successful result.
        ASSERT_TRUE(r) << r.error().message;
        Config want;
        c.want(want);
        // Comparing the rendered text covers all the printed fields at once, so a value that lands
        // in the wrong field fails too.
        EXPECT_EQ(render(got), render(want));
    }
}

// The table tests start from a default Config on both sides, so a changed default would cancel out
// there. Literal values are needed here to catch it.
TEST(DecodeConfig, DefaultsMatchTheDocumentedTable) {
    const Config c;
    EXPECT_EQ(c.Listen, ":8080");
    EXPECT_EQ(c.ListenTLS, "");
    EXPECT_EQ(c.CertFile, "");
    EXPECT_EQ(c.KeyFile, "");
    EXPECT_EQ(c.ContentType, "application/octet-stream");
    EXPECT_EQ(c.RefererCheck, "");
    EXPECT_TRUE(c.PakBlackList.empty());
    EXPECT_TRUE(c.DirWhiteList.empty());
    EXPECT_TRUE(c.SearchPaths.empty());
    EXPECT_EQ(c.LogLevel, 0);
    EXPECT_FALSE(c.LogTimeStamps);
    EXPECT_EQ(c.HandshakeTimeout, 60);
    EXPECT_EQ(c.HeaderTimeout, 60);
    EXPECT_EQ(c.IdleTimeout, 75);
    EXPECT_EQ(c.SendTimeout, 60);
    EXPECT_TRUE(c.ContentTypes.table.empty());
    EXPECT_TRUE(c.ContentTypes.byExtension.empty());
    EXPECT_TRUE(c.AllowOrigin.empty());
    EXPECT_FALSE(c.PlainHTTP2);
    EXPECT_EQ(c.Workers, 0); // one for each usable CPU
}

// ContentTypes takes either a table name or a mapping, and AllowOrigin either one text or a list.
// Null for ContentTypes and empty text for AllowOrigin leave the default, which is empty.
TEST(DecodeConfig, WebKeysTakeEachOfTheirShapes) {
    const DecodeCase kCases[] = {
        {"built-in types", "ContentTypes: default\n",
         [](Config& c) { c.ContentTypes.table = "default"; }},
        {"types by extension, in file order",
         "ContentTypes:\n  .txt: text/plain; charset=utf-8\n  PNG: image/png\n",
         [](Config& c) {
             // Decoding keeps order and spelling: ".txt" retains its dot, and "PNG" stays
             // upper-case without one. Equal extensions in different spellings are a matter for
             // validateConfig.
             c.ContentTypes.byExtension = {{".txt", "text/plain; charset=utf-8"},
                                           {"PNG", "image/png"}};
         }},
        {"types through an alias", "t: &t {.css: text/css}\nContentTypes: *t\n",
         [](Config& c) {
             // The key "t" is not a known one and only carries the anchor; the mapping reaches the
             // record through the alias.
             c.ContentTypes.byExtension = {{".css", "text/css"}};
         }},
        {"null type dropped", "ContentTypes: {.a: ~, .b: x}\n",
         [](Config& c) {
             // The entry with a null type is left out altogether, rather than stored with an empty
             // type that validation would refuse.
             c.ContentTypes.byExtension = {{".b", "x"}};
         }},
        {"null types", "ContentTypes: ~\n", [](Config&) {}},
        {"one origin", "AllowOrigin: https://a.example\n",
         [](Config& c) { c.AllowOrigin = {"https://a.example"}; }},
        {"any origin", "AllowOrigin: \"*\"\n", [](Config& c) { c.AllowOrigin = {"*"}; }},
        {"origin list", "AllowOrigin: [https://a.example, 'http://b.example:81']\n",
         [](Config& c) {
             c.AllowOrigin = {"https://a.example", "http://b.example:81"};
         }},
        {"no origin", "AllowOrigin: ''\n", [](Config&) {}},
        {"prior-knowledge HTTP/2", "PlainHTTP2: true\n", [](Config& c) { c.PlainHTTP2 = true; }},
    };
    expectDecodes(kCases);
    Config got;
    // Each of the three keys gets a shape it does not take, and all three problems must come back
    // in one message. An integer 1 is no substitute for true.
    auto r = decodeConfig("ContentTypes: [a]\nAllowOrigin: {a: b}\nPlainHTTP2: 1\n", got);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "yaml: unmarshal errors:\n"
                                 "  line 1: cannot unmarshal !!seq into string\n"
                                 "  line 2: cannot unmarshal !!map into string\n"
                                 "  line 3: cannot unmarshal !!int `1` into bool");
}

// Covers scalars, number forms, booleans, lists, encodings and aliases in one table. How a scalar
// is read depends on its target: 0x1F stays the text "0x1F" for ContentType, whereas LogLevel
// turns 0x1f into 31, 017 into 1*8+7 = 15, and 2.5E1 into 25. Fractions are cut toward zero, so
// -2.9 gives -2.
TEST(DecodeConfig, ValuesLandOnTheRecord) {
    const DecodeCase kCases[] = {
        {"empty file", "", [](Config&) {}},
        {"comment only", "# nothing here\n", [](Config&) {}},
        {"empty document", "---\n", [](Config&) {}},
        {"every key",
         "Listen: 127.0.0.1:80\nListenTLS: :443\nCertFile: c.pem\nKeyFile: k.pem\n"
         "ContentType: text/plain\nRefererCheck: ^https://x/\nPakBlackList: [a, b]\n"
         "DirWhiteList:\n  - \\.txt$\nSearchPaths:\n  - Match: ^/\n    Search: [/srv, /data]\n"
         "LogLevel: 2\nLogTimeStamps: true\n",
         [](Config& c) {
             // Each value set in this case differs from its default, so a key that decoding
             // skipped would show up as a mismatch.
             c.Listen = "127.0.0.1:80";
             c.ListenTLS = ":443";
             c.CertFile = "c.pem";
             c.KeyFile = "k.pem";
             c.ContentType = "text/plain";
             c.RefererCheck = "^https://x/";
             c.PakBlackList = {"a", "b"};
             c.DirWhiteList = {"\\.txt$"};
             c.SearchPaths = {{"^/", {"/srv", "/data"}}};
             c.LogLevel = 2;
             c.LogTimeStamps = true;
         }},
        {"time limits",
         "HandshakeTimeout: 5\nHeaderTimeout: 0\nIdleTimeout: 0x10\nSendTimeout: 1\n",
         [](Config& c) {
             c.HandshakeTimeout = 5;
             // An explicit 0 must be stored as it is and not be taken for an unset key, which
             // would leave the default of 60.
             c.HeaderTimeout = 0;
             // The time limits accept prefixed numbers as LogLevel does: 0x10 is 16.
             c.IdleTimeout = 16;
             c.SendTimeout = 1;
         }},
        {"unknown keys ignored", "Listn: x\nExtra: [1, {a: b}]\nListen: y\n",
         [](Config& c) { c.Listen = "y"; }},
        {"keys are case-sensitive", "listen: x\nLISTEN: y\n", [](Config&) {}},
        // Plain scalars of any kind are literal text for text keys.
        {"number as text", "Listen: 8080\n", [](Config& c) { c.Listen = "8080"; }},
        {"bool as text", "ContentType: true\n", [](Config& c) { c.ContentType = "true"; }},
        {"float as text", "ContentType: 1.50\n", [](Config& c) { c.ContentType = "1.50"; }},
        {"hex as text", "ContentType: 0x1F\n", [](Config& c) { c.ContentType = "0x1F"; }},
        {"date as text", "ContentType: 2001-02-03\n",
         [](Config& c) { c.ContentType = "2001-02-03"; }},
        // Empty quoted text switches a key off; null leaves it alone.
        {"double-quoted empty", "Listen: \"\"\n", [](Config& c) { c.Listen = ""; }},
        {"single-quoted empty", "Listen: ''\n", [](Config& c) { c.Listen = ""; }},
        {"no value", "Listen:\n", [](Config&) {}},
        {"tilde", "Listen: ~\nLogLevel: ~\nLogTimeStamps: ~\n", [](Config&) {}},
        {"null words", "Listen: null\nContentType: Null\nCertFile: NULL\n", [](Config&) {}},
        {"quoted null is text", "Listen: \"null\"\n", [](Config& c) { c.Listen = "null"; }},
        {"block scalar", "ContentType: |\n  text/x\n",
         [](Config& c) { c.ContentType = "text/x\n"; }},
        {"escapes in double quotes", "ContentType: \"a\\tb\\u00e9\"\n",
         [](Config& c) { c.ContentType = "a\tb\xC3\xA9"; }},
        // LogLevel number forms.
        {"decimal", "LogLevel: 12\n", [](Config& c) { c.LogLevel = 12; }},
        {"signed", "LogLevel: +3\n", [](Config& c) { c.LogLevel = 3; }},
        {"negative", "LogLevel: -7\n", [](Config& c) { c.LogLevel = -7; }},
        {"hex", "LogLevel: 0x1f\n", [](Config& c) { c.LogLevel = 31; }},
        {"0o octal", "LogLevel: 0o17\n", [](Config& c) { c.LogLevel = 15; }},
        {"leading-zero octal", "LogLevel: 017\n", [](Config& c) { c.LogLevel = 15; }},
        {"binary", "LogLevel: 0b101\n", [](Config& c) { c.LogLevel = 5; }},
        {"underscores", "LogLevel: 1_000\n", [](Config& c) { c.LogLevel = 1000; }},
        {"underscores after prefix", "LogLevel: 0x_ff\n", [](Config& c) { c.LogLevel = 255; }},
        {"fraction truncated", "LogLevel: 2.9\n", [](Config& c) { c.LogLevel = 2; }},
        {"negative fraction toward zero", "LogLevel: -2.9\n", [](Config& c) { c.LogLevel = -2; }},
        {"exponent", "LogLevel: 1e3\n", [](Config& c) { c.LogLevel = 1000; }},
        {"fraction with exponent", "LogLevel: 2.5E1\n", [](Config& c) { c.LogLevel = 25; }},
        {"point fraction", "LogLevel: .5\n", [](Config& c) { c.LogLevel = 0; }},
        {"largest", "LogLevel: 9223372036854775807\n",
         [](Config& c) { c.LogLevel = 9223372036854775807; }},
        // LogTimeStamps words.
        {"true", "LogTimeStamps: true\n", [](Config& c) { c.LogTimeStamps = true; }},
        {"True", "LogTimeStamps: True\n", [](Config& c) { c.LogTimeStamps = true; }},
        {"TRUE", "LogTimeStamps: TRUE\n", [](Config& c) { c.LogTimeStamps = true; }},
        {"y", "LogTimeStamps: y\n", [](Config& c) { c.LogTimeStamps = true; }},
        {"Yes", "LogTimeStamps: Yes\n", [](Config& c) { c.LogTimeStamps = true; }},
        {"quoted YES", "LogTimeStamps: \"YES\"\n", [](Config& c) { c.LogTimeStamps = true; }},
        {"quoted on", "LogTimeStamps: 'on'\n", [](Config& c) { c.LogTimeStamps = true; }},
        {"ON", "LogTimeStamps: ON\n", [](Config& c) { c.LogTimeStamps = true; }},
        // Lists.
        {"flow list", "PakBlackList: [a, \"\", b]\n",
         [](Config& c) {
             // A quoted empty item is a real value and keeps its place between the others; a null
             // item is dropped instead.
             c.PakBlackList = {"a", "", "b"};
         }},
        {"null items dropped", "DirWhiteList:\n  - a\n  -\n  - ~\n  - null\n  - b\n",
         [](Config& c) {
             // Of the five items the bare dash, the tilde and the word null are all nulls, which
             // leaves two.
             c.DirWhiteList = {"a", "b"};
         }},
        {"empty list", "PakBlackList: []\n", [](Config&) {}},
        {"list items as text", "PakBlackList: [1, true, 2.5]\n",
         [](Config& c) {
             // Items keep the text as written, so 2.5 is not rounded or reformatted on its way
             // into the list.
             c.PakBlackList = {"1", "true", "2.5"};
         }},
        {"search paths",
         "SearchPaths:\n"
         "  - Match: ^/a/\n"
         "    Search:\n"
         "      - /one\n"
         "      -\n"
         "      - /two\n"
         "    Other: ignored\n"
         "  -\n"
         "  - Search: [/three]\n"
         "  - Match: ^/b/\n",
         [](Config& c) {
             // Four items give three entries, because the null item vanishes. Within an item the
             // same rules apply again: the null directory is dropped, the unknown key is ignored,
             // an absent Match gives empty text and an absent Search an empty list.
             c.SearchPaths = {{"^/a/", {"/one", "/two"}}, {"", {"/three"}}, {"^/b/", {}}};
         }},
        // Only the first document counts.
        {"first document only", "Listen: a\n---\nListen: b\n", [](Config& c) { c.Listen = "a"; }},
        {"later document not parsed", "Listen: a\n---\n[\n", [](Config& c) { c.Listen = "a"; }},
        // Byte-order marks.
        {"UTF-8 BOM", "\xEF\xBB\xBFListen: bom\n", [](Config& c) { c.Listen = "bom"; }},
        {"UTF-16LE BOM", utf16("Listen: le\nLogLevel: 3\n", false),
         [](Config& c) {
             // The second key shows that decoding carries on past the first line, with the line
             // ends found in the two-byte form.
             c.Listen = "le";
             c.LogLevel = 3;
         }},
        {"UTF-16BE BOM", utf16("Listen: be\n", true), [](Config& c) { c.Listen = "be"; }},
        // Anchors, aliases and merge keys.
        {"alias",
         "dirs: &d [/x, /y]\nSearchPaths:\n  - Match: a\n    Search: *d\n  - Match: b\n"
         "    Search: *d\n",
         [](Config& c) {
             // One anchored list can serve several entries, and each of them gets the full
             // contents.
             c.SearchPaths = {{"a", {"/x", "/y"}}, {"b", {"/x", "/y"}}};
         }},
        {"merge key",
         "base: &b {Match: ^/, Search: [/base]}\nSearchPaths:\n  - <<: *b\n"
         "  - <<: *b\n    Match: ^/own/\n",
         [](Config& c) {
             // The merge supplies only what the item does not write itself: the second entry keeps
             // its own Match, "^/own/", and takes Search from the merged mapping.
             c.SearchPaths = {{"^/", {"/base"}}, {"^/own/", {"/base"}}};
         }},
    };
    expectDecodes(kCases);
}

// A null differs by kind of field: texts, numbers and booleans keep what the record already held,
// while lists are emptied.
TEST(DecodeConfig, NullLeavesEarlierValuesButEmptiesLists) {
    Config c;
    // The starting values differ from the defaults, so the checks can tell "kept" from "reset to
    // the default" and a cleared list from one that was empty all along.
    c.Listen = "earlier";
    c.LogLevel = 4;
    c.LogTimeStamps = true;
    c.PakBlackList = {"x"};
    c.DirWhiteList = {"y"};
    c.SearchPaths = {{"m", {"d"}}};
    auto r = decodeConfig("Listen:\nLogLevel: ~\nLogTimeStamps: null\nPakBlackList:\n"
                          "DirWhiteList: ~\nSearchPaths: null\n",
                          c);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(c.Listen, "earlier");
    EXPECT_EQ(c.LogLevel, 4);
    EXPECT_TRUE(c.LogTimeStamps);
    EXPECT_TRUE(c.PakBlackList.empty());
    EXPECT_TRUE(c.DirWhiteList.empty());
    EXPECT_TRUE(c.SearchPaths.empty());
}

// Problems of value type and repeated keys do not stop decoding at the first one; they are
// gathered in document order under one heading. The full text is compared, including the line of
// each problem.
TEST(DecodeConfig, ProblemsAreCollectedIntoOneMessage) {
    struct Case {
        const char* name;
        const char* yaml;
        const char* want;
    };
    const Case kCases[] = {
        {"text for int", "Listen: x\nLogLevel: abc\n",
         "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int64"},
        {"quoted number", "LogLevel: \"5\"\n",
         "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `5` into int64"},
        {"single-quoted number", "LogLevel: '5'\n",
         "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `5` into int64"},
        {"bool for int", "LogLevel: true\n",
         "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `true` into int64"},
        {"too large for int", "LogLevel: 9223372036854775808\n",
         "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9223372...` into int64"},
        {"not a number", "LogLevel: 0x\n",
         "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `0x` into int64"},
        {"quoted true", "LogTimeStamps: \"true\"\n",
         "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool"},
        {"one", "LogTimeStamps: 1\n",
         "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
        {"zero", "LogTimeStamps: 0\n",
         "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `0` into bool"},
        {"other word", "LogTimeStamps: enabled\n",
         "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `enabled` into bool"},
        {"list for text", "Listen:\n  - a\n",
         "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
        {"mapping for text", "Listen: {a: b}\n",
         "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string"},
        {"text for list", "PakBlackList: abc\n",
         "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into []string"},
        {"mapping for list", "DirWhiteList:\n  a: b\n",
         "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into []string"},
        {"list item of wrong shape", "PakBlackList:\n  - ok\n  - [x]\n",
         "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string"},
        {"long value shortened", "LogLevel: abcdefghijk\n",
         "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abcdefg...` into int64"},
        {"repeated key", "SearchPaths: []\nListen: a\nLogLevel: 1\n\nListen: b\n",
         "yaml: unmarshal errors:\n  line 5: mapping key \"Listen\" already defined at line 2"},
        {"repeated key, quoted", "Listen: a\n\"Listen\": b\n",
         "yaml: unmarshal errors:\n  line 2: mapping key \"Listen\" already defined at line 1"},
        {"repeated key in a search path", "SearchPaths:\n  - Match: a\n    Match: b\n",
         "yaml: unmarshal errors:\n  line 3: mapping key \"Match\" already defined at line 2"},
        {"several problems",
         "Listen: [a]\nLogLevel: x\nSearchPaths:\n  - Match: {a: 1}\n    Search: one\n"
         "LogTimeStamps: 2\n",
         "yaml: unmarshal errors:\n"
         "  line 1: cannot unmarshal !!seq into string\n"
         "  line 2: cannot unmarshal !!str `x` into int64\n"
         "  line 4: cannot unmarshal !!map into string\n"
         "  line 5: cannot unmarshal !!str `one` into []string\n"
         "  line 6: cannot unmarshal !!int `2` into bool"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Config got;
        auto r = decodeConfig(c.yaml, got);
        // Has to be a fatal check, since the next line reads an error that exists only on failure.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
    }
}

// Decoding is all or nothing, so a caller may pass a record in use and still have it intact after
// an error.
TEST(DecodeConfig, FailureLeavesTheRecordUntouched) {
    Config c;
    // The good key comes before the bad one on purpose: Listen has already been read when LogLevel
    // fails, and yet must not reach the record.
    auto r = decodeConfig("Listen: changed\nLogLevel: bad\n", c);
    ASSERT_FALSE(r);
    EXPECT_EQ(c.Listen, ":8080");
}

// Text that does not parse gives a single message with a line number, in contrast to the gathered
// list for values of the wrong type. Only the start of the message is compared, which leaves the
// rest of the wording free.
TEST(DecodeConfig, SyntaxErrorsNameTheLine) {
    struct Case {
        const char* name;
        std::string yaml;
        const char* wantPrefix;
    };
    const Case kCases[] = {
        {"mapping value in plain scalar", "Listen: a\nLogLevel: b: c\n", "yaml: line 2: "},
        {"unterminated double quote", "Listen: a\nContentType: \"text\n", "yaml: line 2: "},
        {"unterminated single quote", "ContentType: 'it''s\n", "yaml: line 1: "},
        {"unclosed flow sequence", "PakBlackList: [a, b\n", "yaml: line "},
        {"undefined alias", "Listen: *nowhere\n", "yaml: line 1: "},
        {"control character", std::string("Listen: a\nKeyFile: b\x01\n"), "yaml: line 2: "},
        {"NUL byte", std::string("Listen: a\0b\n", 12), "yaml: line 1: "},
        {"invalid UTF-8", "Listen: \xC3\x28\n", "yaml: line 1: "},
        {"odd UTF-16 length", utf16("Listen: a\n", false) + "x", "yaml: line 2: "},
        {"deep nesting", "PakBlackList: " + std::string(5000, '[') + std::string(5000, ']'),
         "yaml: line 1: "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Config got;
        auto r = decodeConfig(c.yaml, got);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(c.wantPrefix)) << r.error().message;
        // The general prefix "yaml: line" already rules this heading out; the check spells out
        // that the two kinds of error stay distinct.
        EXPECT_FALSE(r.error().message.starts_with("yaml: unmarshal errors:"));
    }
}

// None of these texts ends in a newline, so the closing quote or the comment meets the end of
// input directly. Doubled single quotes and escaped double quotes must not be mistaken for the
// closing one. Only success is checked, not the decoded value.
TEST(DecodeConfig, TerminatedQuotesAtTheEndAreFine) {
    const char* kTexts[] = {
        "Listen: \"a\"",
        "Listen: 'a'",
        "Listen: 'it''s'",
        "Listen: \"say \\\"hi\\\"\"",
        "Listen: &x \"a\"  # comment",
    };
    for (const char* t : kTexts) {
        SCOPED_TRACE(t);
        Config got;
        auto r = decodeConfig(t, got);
        EXPECT_TRUE(r) << r.error().message;
    }
}

// Aliases can make a short document refer to itself or grow without bound. Decoding must end with
// an error in those cases, whether the loop runs through a list or through a mapping.
TEST(DecodeConfig, BadMergesAndAliasLoopsStop) {
    // Each level merges the one below twice: the work doubles per level.
    std::string bomb = "m0: &m0 {Match: x}\n";
    // Round 1 appends "m1: &m1 {<<: [*m0, *m0]}", and each later round refers to the one before.
    // Full expansion of m40 would visit m0 2^40 times, about 1.1 million million, so a decoder
    // without a limit would in practice never finish.
    for (int i = 1; i <= 40; ++i) {
        const std::string n = std::to_string(i);
        const std::string prev = "*m" + std::to_string(i - 1);
        bomb.append("m").append(n).append(": &m").append(n);
        bomb.append(" {<<: [").append(prev).append(", ").append(prev).append("]}\n");
    }
    // The chain must be reached from a key that is read, because values under unknown keys are not
    // expanded.
    bomb += "SearchPaths: [*m40]\n";
    struct Case {
        const char* name;
        std::string yaml;
        const char* want;
    };
    // These messages carry no line number and no list heading, and are compared in full.
    const Case kCases[] = {
        {"merge of text", "SearchPaths:\n  - <<: [a]\n",
         "yaml: map merge requires map or sequence of maps as the value"},
        {"list merged into its own item", "SearchPaths: &s\n  - <<: *s\n",
         "yaml: anchor 's' value contains itself"},
        {"mapping merged into itself", "SearchPaths:\n  - &m\n    Match: a\n    <<: [*m]\n",
         "yaml: anchor 'm' value contains itself"},
        {"merge bomb", bomb, "yaml: document contains excessive aliasing"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Config got;
        auto r = decodeConfig(c.yaml, got);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
    }
}

TEST(DecodeConfig, UnknownKeysAreNeverExpanded) {
    // A self-referencing value under a key nobody reads is harmless.
    Config got;
    // Listen stands after the looping value, so reading it shows that decoding went past that
    // value without following its aliases.
    auto r = decodeConfig("Other: &x [*x, *x]\nListen: a\n", got);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(got.Listen, "a");
}

// The optional third argument collects a description of each unknown key without turning it into
// an error. A suggestion appears when a known key is close, by letter case or by a small slip;
// "Colour" has no near match and gets none.
TEST(DecodeConfig, UnknownKeysAreDescribedWithTheNearestKnownOne) {
    Config got;
    std::vector<std::string> unknown;
    auto r = decodeConfig("Validator: true\n"
                          "listen: ':1'\n"
                          "Colour: blue\n"
                          "SearchPaths:\n"
                          "  - Match: '^/'\n"
                          "    Serch: [/srv]\n"
                          "  - Match: '^/a/'\n"
                          "    Search: [/a]\n"
                          "    Mtach: x\n"
                          "ContentTypes: {.pk3: application/zip}\n",
                          got, &unknown);
    ASSERT_TRUE(r) << r.error().message;
    // The descriptions follow document order, and search paths are numbered from 0. The extension
    // ".pk3" is absent because keys under ContentTypes are the user's own data, not names to look
    // up.
    const std::vector<std::string> want = {
        "unknown key \"Validator\" (did you mean \"Validators\"?)",
        "unknown key \"listen\" (did you mean \"Listen\"?)",
        "unknown key \"Colour\"",
        "unknown key \"Serch\" in SearchPaths[0] (did you mean \"Search\"?)",
        "unknown key \"Mtach\" in SearchPaths[1] (did you mean \"Match\"?)",
    };
    EXPECT_EQ(unknown, want);
    // Unknown keys change nothing: the known ones are decoded as before.
    EXPECT_FALSE(got.Validators);
    EXPECT_EQ(got.Listen, ":8080");
    ASSERT_EQ(got.SearchPaths.size(), 2u);
    // A suggestion is only a hint: the directories under "Serch" are not taken over as Search.
    EXPECT_TRUE(got.SearchPaths[0].Search.empty());
}

// Compares a running configuration with a new one and expects the names of those changed keys that
// take effect only after a restart.
TEST(ConfigKeys, RestartKeysAreNamedWhenTheyChangeAndOnlyThen) {
    // Holds the defaults, so each case describes exactly the difference between the two
    // configurations.
    const Config running;
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        std::vector<std::string> want;
    };
    // LogLevel depends on the values and not just on a difference: going from 0 to 1 asks for
    // nothing, but going from 0 to 2 crosses the point where the access log comes on. The last
    // case changes three keys and still expects an empty list.
    const Case kCases[] = {
        {"nothing", [](Config&) {}, {}},
        {"listeners and workers",
         [](Config& c) {
             c.Listen = ":1";
             c.ListenTLS = ":2";
             c.Workers = 3;
         },
         {"Listen", "ListenTLS", "Workers"}},
        {"LogLevel within the listing", [](Config& c) { c.LogLevel = 1; }, {}},
        {"LogLevel turning the access log on",
         [](Config& c) { c.LogLevel = 2; },
         {"LogLevel (access log)"}},
        {"applied keys",
         [](Config& c) {
             c.IdleTimeout = 2;
             c.Validators = true;
             c.CertFile = "c";
         },
         {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Config next;
        c.change(next);
        // The whole list is compared, so the order of the names counts as well.
        EXPECT_EQ(keysWaitingForRestart(running, next), c.want);
    }
    // Every key of the table is listed once, with its effect.
    std::vector<std::string> names;
    for (const ConfigKey& k : configKeys()) {
        names.emplace_back(k.name);
    }
    // A set drops duplicates, so equal sizes mean that no name occurs twice in the table.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    EXPECT_NE(std::find(names.begin(), names.end(), "IdleTimeout"), names.end());
}

// Several cases break two rules at once, and the message shows which check comes first: search
// paths, then listeners, then the certificate and key. Moving a check would change what a user
// with more than one mistake is told.
TEST(ValidateConfig, ChecksRunInOrder) {
    // A default Config has no search paths and would fail the first check, so the base adds one to
    // let the later checks be reached. Each case starts from a new copy.
    auto base = [] {
        Config c;
        c.SearchPaths = {{"^/", {"/srv"}}};
        return c;
    };
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        const char* want; // empty: valid
    };
    // Limits are tested on both sides. A day has 24*3600 = 86400 seconds, so 86400 passes and
    // 86401 fails; for workers 1024 passes and 1025 fails. Workers left at 0 is accepted by the
    // cases that do not touch it.
    const Case kCases[] = {
        {"defaults with a search path", [](Config&) {}, ""},
        {"no search paths, no listener",
         [](Config& c) {
             // Both the search paths and the only listener are missing, and the search paths are
             // reported.
             c.SearchPaths.clear();
             c.Listen.clear();
         },
         "No search paths configured"},
        {"no search paths, TLS without key",
         [](Config& c) {
             c.SearchPaths.clear();
             c.ListenTLS = ":8443";
         },
         "No search paths configured"},
        {"no listener, TLS-only fields partial",
         [](Config& c) {
             // CertFile alone is incomplete for TLS, but that pair is only looked at when
             // ListenTLS is set, so the missing listener is what gets reported.
             c.Listen.clear();
             c.CertFile = "c";
         },
         "At least one of Listen or ListenTLS must be set"},
        {"no listener", [](Config& c) { c.Listen.clear(); },
         "At least one of Listen or ListenTLS must be set"},
        {"TLS only, complete",
         [](Config& c) {
             // One listener is enough, so an empty Listen is valid as long as the TLS side is
             // complete.
             c.Listen.clear();
             c.ListenTLS = ":8443";
             c.CertFile = "c";
             c.KeyFile = "k";
         },
         ""},
        {"TLS without key",
         [](Config& c) {
             c.ListenTLS = ":8443";
             c.CertFile = "c";
         },
         "CertFile and KeyFile must be set if ListenTLS is set"},
        {"TLS without certificate",
         [](Config& c) {
             c.ListenTLS = ":8443";
             c.KeyFile = "k";
         },
         "CertFile and KeyFile must be set if ListenTLS is set"},
        {"key without TLS is fine", [](Config& c) { c.KeyFile = "k"; }, ""},
        {"built-in types", [](Config& c) { c.ContentTypes.table = "default"; }, ""},
        {"unknown type table", [](Config& c) { c.ContentTypes.table = "web"; },
         "ContentTypes: unknown table \"web\" (write default, or a mapping of extensions to "
         "types)"},
        {"extension that is only a dot",
         [](Config& c) {
             c.ContentTypes.byExtension = {{".", "x/y"}};
         },
         "ContentTypes: \".\" is not a file-name extension"},
        {"extension with a slash",
         [](Config& c) {
             c.ContentTypes.byExtension = {{"a/b", "x/y"}};
         },
         "ContentTypes: \"a/b\" is not a file-name extension"},
        {"empty type",
         [](Config& c) {
             c.ContentTypes.byExtension = {{".txt", ""}};
         },
         "ContentTypes: no type for \".txt\""},
        {"one extension twice",
         [](Config& c) {
             // The two spellings differ in letter case and in the leading dot but mean the same
             // extension. The message quotes the second one, where the repetition is found.
             c.ContentTypes.byExtension = {{".TXT", "a/b"}, {"txt", "c/d"}};
         },
         "ContentTypes: \"txt\" is listed twice"},
        {"origins",
         [](Config& c) {
             // The wildcard, the word null and a full origin with a port may stand in one list. In
             // the next case a single trailing slash is enough for refusal, since an origin has no
             // path.
             c.AllowOrigin = {"*", "null", "https://a.example:8443"};
         },
         ""},
        {"origin with a path", [](Config& c) { c.AllowOrigin = {"https://a.example/"}; },
         "AllowOrigin: \"https://a.example/\" is not an origin (scheme://host[:port] or *)"},
        {"host without scheme", [](Config& c) { c.AllowOrigin = {"a.example"}; },
         "AllowOrigin: \"a.example\" is not an origin (scheme://host[:port] or *)"},
        {"time limits off and at their largest",
         [](Config& c) {
             // 0 switches a limit off and is valid; only values below 0 or above 86400 are
             // refused.
             c.HandshakeTimeout = 0;
             c.HeaderTimeout = 86400;
         },
         ""},
        {"negative time limit", [](Config& c) { c.IdleTimeout = -1; },
         "IdleTimeout must be between 0 and 86400 seconds"},
        {"time limit beyond a day", [](Config& c) { c.SendTimeout = 86401; },
         "SendTimeout must be between 0 and 86400 seconds"},
        {"workers at their bounds", [](Config& c) { c.Workers = 1024; }, ""},
        {"too many workers", [](Config& c) { c.Workers = 1025; },
         "Workers must be between 1 and 1024 (0 or unset: one for each usable CPU)"},
        {"negative workers", [](Config& c) { c.Workers = -1; },
         "Workers must be between 1 and 1024 (0 or unset: one for each usable CPU)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Config cfg = base();
        c.change(cfg);
        auto r = validateConfig(cfg);
        // The std::string is built to test the text for emptiness; comparing the pointer itself
        // would say nothing about its contents.
        if (std::string(c.want).empty()) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.want);
        }
    }
}

// Validators, CacheControl and ArchiveRanges: off and empty unless set.
TEST(DecodeConfig, CachingAndRangeKeys) {
    // A default record is checked first, so that the values decoded below are known to come from
    // the document.
    const Config defaults;
    EXPECT_FALSE(defaults.Validators);
    EXPECT_EQ(defaults.CacheControl, "");
    EXPECT_FALSE(defaults.ArchiveRanges);

    Config c;
    auto r = decodeConfig(
        "Validators: yes\nCacheControl: \"public, max-age=3600\"\nArchiveRanges: True\n", c);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(c.Validators);
    EXPECT_EQ(c.CacheControl, "public, max-age=3600");
    EXPECT_TRUE(c.ArchiveRanges);

    Config bad;
    // Both values look like true but are not accepted: one is an integer and the other is quoted
    // text. Finding both line numbers shows that the first problem did not hide the second.
    auto refused = decodeConfig("Validators: 1\nArchiveRanges: \"true\"\n", bad);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("line 1:"), std::string::npos)
        << refused.error().message;
    EXPECT_NE(refused.error().message.find("line 2:"), std::string::npos)
        << refused.error().message;
    // The refused value must not have been stored in the record.
    EXPECT_FALSE(bad.Validators);
}

} // namespace
} // namespace lumbra
