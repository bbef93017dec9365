/*
 * Checks the URL helpers with tables of inputs and exact outputs: decoding a path, splitting a
 * request target into its form and parts, and escaping paths and queries for output. Path escaping
 * is also run back through unescapePath, so the two must stay inverse to each other for the listed
 * paths.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumbra::http::url {
namespace {

TEST(Url, UnescapePath) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    // The NUL row passes an explicit length because a plain literal would end at the zero byte. In
    // "/%%41" the first "%" is followed by "%", which is no hex digit, so the whole path is
    // refused instead of becoming "/%A".
    const Case kCases[] = {
        {"/plain/path", true, "/plain/path"},
        {"/a%20b", true, "/a b"},
        {"%2f%2F", true, "//"},
        {"/%5C%5c", true, "/\\\\"},
        {"/%e2%82%AC", true, "/\xe2\x82\xac"},
        {"/%00x", true, std::string("/\0x", 3)},
        {"/%25", true, "/%"},
        {"/+", true, "/+"}, // "+" is not a space in a path
        {"/%", false, ""},
        {"/%4", false, ""},
        {"/%4g", false, ""},
        {"/%g4", false, ""},
        {"/%%41", false, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        // Starts non-empty so that a decoder which appends instead of replacing would fail.
        std::string out = "stale";
        ASSERT_EQ(unescapePath(c.in, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.out);
        }
    }
}

TEST(Url, ParseTargetForms) {
    struct Case {
        std::string target;
        bool connect;
        bool ok;
        TargetForm form;
        std::string path, query, authority;
    };
    using F = TargetForm;
    // Only the first "?" splits: "/a/b?c=d?e" gives the path "/a/b" and the query "c=d?e". The
    // connect flag decides about "h:443", which is an authority with it and refused without it.
    const Case kCases[] = {
        {"/a/b?c=d?e", false, true, F::Origin, "/a/b", "c=d?e", ""},
        {"/?", false, true, F::Origin, "/", "", ""},
        {"*", false, true, F::Asterisk, "", "", ""},
        {"http://h:8080/p?q", false, true, F::Absolute, "/p", "q", "h:8080"},
        {"HTTPS://[::1]?q", false, true, F::Absolute, "", "q", "[::1]"},
        {"h:443", true, true, F::Authority, "", "", "h:443"},
        {"/p", true, true, F::Origin, "/p", "", ""},
        {"", false, false, F::Origin, "", "", ""},
        {"a/b", false, false, F::Origin, "", "", ""},
        {"h:443", false, false, F::Origin, "", "", ""},
        {"http:/p", false, false, F::Origin, "", "", ""},
        {"1http://h/", false, false, F::Origin, "", "", ""},
        {"http://user@h/", false, false, F::Origin, "", "", ""},
        {"h/x", true, false, F::Origin, "", "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.target);
        Target t;
        ASSERT_EQ(parseTarget(c.target, c.connect, t), c.ok);
        // The form and parts in refused rows are fillers, so they are not compared.
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(t.form, c.form);
        EXPECT_EQ(t.rawPath, c.path);
        EXPECT_EQ(t.rawQuery, c.query);
        EXPECT_EQ(t.authority, c.authority);
    }
}

TEST(Url, EscapedPathRoundTripsThroughUnescape) {
    struct Case {
        std::string path;
        std::string escaped;
    };
    const Case kCases[] = {
        {"/a/b-c_d.e~f", "/a/b-c_d.e~f"},
        {"/a b", "/a%20b"},
        {"/100%", "/100%25"},
        {"/q?x#y", "/q%3Fx%23y"},
        {"/k:v@h;p=1,2&$+", "/k:v@h;p=1,2&$+"},
        {"/\"<>\\", "/%22%3C%3E%5C"},
        {"/caf\xc3\xa9", "/caf%C3%A9"},
        {std::string("/\0\x7f", 3), "/%00%7F"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.escaped);
        // The leading "x" must survive, which shows that the function appends to what is there.
        std::string out = "x";
        appendEscapedPath(out, c.path);
        EXPECT_EQ(out, "x" + c.escaped);
        std::string back;
        ASSERT_TRUE(unescapePath(c.escaped, back));
        EXPECT_EQ(back, c.path);
    }
}

TEST(Url, EscapedQueryKeepsPrintableBytes) {
    std::string out;
    // Unlike in a path, an existing "%20" is not escaped again to "%2520" and quotes stay as they
    // are. Only the two non-ASCII bytes change here.
    appendEscapedQuery(out, "a=%20b&c=\"d\"&\xc3\xa9");
    EXPECT_EQ(out, "a=%20b&c=\"d\"&%C3%A9");
}

} // namespace
} // namespace lumbra::http::url
