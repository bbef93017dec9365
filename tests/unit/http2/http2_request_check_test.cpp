// The HTTP/2 request rules, field by field: what is kept, left out or
// makes the request malformed, and when a block or body is complete.

#include "http2/http2_request_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lumbra::http {
namespace {

using Verdict = Http2RequestCheck::Verdict;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The smallest block that passes headersDone(). Cases built with with() append to it, so the field
// under test is the last one judged.
const Fields kGet = {{":method", "GET"}, {":scheme", "https"}, {":path", "/a.txt"}};

// Feeds `fields`; the verdict of the last one, and whether the block is complete.
std::pair<Verdict, bool> run(const Fields& fields) {
    Http2RequestCheck c;
    // An empty field list would come back as Keep, and its block is then judged by headersDone()
    // alone.
    Verdict v = Verdict::Keep;
    for (const auto& [name, value] : fields) {
        v = c.field(name, value, false);
        // Stopping here keeps the malformed verdict from being overwritten by a later field, and
        // feeds nothing more to a request already refused.
        if (v == Verdict::Malformed) {
            break;
        }
    }
    // After a malformed field headersDone() is not asked at all, so such a case must expect
    // `complete` to be false.
    return {v, v != Verdict::Malformed && c.headersDone()};
}

// `base` is taken by value, so kGet stays as it is from one case to the next.
Fields with(Fields base, std::vector<std::pair<std::string, std::string>> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

TEST(Http2RequestCheck, RequestsAreJudgedAsRfc9113Says) {
    struct Case {
        const char* what;
        Fields fields;
        // The verdict on the last field fed. A Drop on an earlier field would go unnoticed here,
        // while a Malformed one ends the run and becomes the last.
        Verdict last;
        bool complete;
    };
    // 70000 bytes is more than 64 KiB (65536), yet the field is kept: this check sets no such
    // limit on a value.
    const std::string big(70000, 'v');
    // Rows with Keep and false hold fields that pass one by one but do not add up to a request.
    // The path "a" is kept by field(), for example, and the block then fails in headersDone(). An
    // empty path, by contrast, is malformed at once. Drop with true means that the field is left
    // out and the request goes on without it.
    const Case cases[] = {
        {"no :authority, no host", kGet, Verdict::Keep, true},
        {"with :authority", with(kGet, {{":authority", "example.org"}}), Verdict::Keep, true},
        {"with host", with(kGet, {{"host", "example.org:8443"}}), Verdict::Keep, true},
        {"no :method", {{":scheme", "https"}, {":path", "/"}}, Verdict::Keep, false},
        {"no :scheme", {{":method", "GET"}, {":path", "/"}}, Verdict::Keep, false},
        {"no :path", {{":method", "GET"}, {":scheme", "https"}}, Verdict::Keep, false},
        {"empty :path",
         {{":method", "GET"}, {":scheme", "https"}, {":path", ""}},
         Verdict::Malformed,
         false},
        {"relative :path",
         {{":method", "GET"}, {":scheme", "https"}, {":path", "a"}},
         Verdict::Keep,
         false},
        {"OPTIONS *",
         {{":method", "OPTIONS"}, {":scheme", "https"}, {":path", "*"}},
         Verdict::Keep,
         true},
        {"GET *", {{":method", "GET"}, {":scheme", "https"}, {":path", "*"}}, Verdict::Keep, false},
        {"twice :method", with(kGet, {{":method", "GET"}}), Verdict::Malformed, false},
        {"unknown pseudo", with(kGet, {{":foo", "x"}}), Verdict::Malformed, false},
        {":status in a request", with(kGet, {{":status", "200"}}), Verdict::Malformed, false},
        {":protocol", with(kGet, {{":protocol", "websocket"}}), Verdict::Malformed, false},
        {"pseudo after regular", with(kGet, {{"accept", "*/*"}, {":authority", "x"}}),
         Verdict::Malformed, false},
        {"upper-case name", with(kGet, {{"Accept", "*/*"}}), Verdict::Malformed, false},
        {"invalid name left out", with(kGet, {{"a b", "c"}}), Verdict::Drop, true},
        {"invalid value left out", with(kGet, {{"x-a", "a\nb"}}), Verdict::Drop, true},
        {"connection", with(kGet, {{"connection", "close"}}), Verdict::Malformed, false},
        {"transfer-encoding", with(kGet, {{"transfer-encoding", "chunked"}}), Verdict::Malformed,
         false},
        {"te trailers", with(kGet, {{"te", "Trailers"}}), Verdict::Keep, true},
        {"te gzip", with(kGet, {{"te", "gzip"}}), Verdict::Malformed, false},
        {"two hosts", with(kGet, {{"host", "a"}, {"host", "b"}}), Verdict::Malformed, false},
        {"content-length not a number", with(kGet, {{"content-length", "1x"}}), Verdict::Malformed,
         false},
        {"two content-lengths", with(kGet, {{"content-length", "1"}, {"content-length", "1"}}),
         Verdict::Malformed, false},
        {"a large field", with(kGet, {{"x-big", big}}), Verdict::Keep, true},
        {"CONNECT",
         {{":method", "CONNECT"}, {":authority", "example.org:443"}},
         Verdict::Keep,
         true},
        {"CONNECT without :authority", {{":method", "CONNECT"}}, Verdict::Keep, false},
        {"CONNECT with :path",
         {{":method", "CONNECT"}, {":authority", "example.org:443"}, {":path", "/"}},
         Verdict::Keep,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [last, complete] = run(c.fields);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(complete, c.complete);
    }
}

TEST(Http2RequestCheck, TrailersCarryNoPseudoFields) {
    Http2RequestCheck c;
    for (const auto& [name, value] : kGet) {
        ASSERT_EQ(c.field(name, value, false), Verdict::Keep);
    }
    ASSERT_TRUE(c.headersDone());
    // The third argument marks a trailer. The same :path that was kept in the header block above
    // is malformed here, whatever its value.
    EXPECT_EQ(c.field("x-checksum", "abc", true), Verdict::Keep);
    EXPECT_EQ(c.field(":path", "/", true), Verdict::Malformed);
}

TEST(Http2RequestCheck, TheBodyMatchesContentLength) {
    Http2RequestCheck c;
    // The declared length goes in as a header field, and the same object then counts the body
    // against it.
    for (const auto& [name, value] : with(kGet, {{"content-length", "10"}})) {
        ASSERT_EQ(c.field(name, value, false), Verdict::Keep);
    }
    EXPECT_FALSE(c.ended()) << "no body yet";
    // 4 bytes of 10 leave the body incomplete, 4 + 6 = 10 completes it, and one more would make
    // 11, which data() refuses.
    EXPECT_TRUE(c.data(4));
    EXPECT_FALSE(c.ended());
    EXPECT_TRUE(c.data(6));
    EXPECT_TRUE(c.ended());
    EXPECT_FALSE(c.data(1)) << "past the length";

    // A fresh check that was fed no fields has no length to compare with, so 1 << 20 (1048576)
    // bytes are accepted and the end is valid.
    Http2RequestCheck open;
    EXPECT_TRUE(open.data(1 << 20));
    EXPECT_TRUE(open.ended()) << "no Content-Length: any body";
}

} // namespace
} // namespace lumbra::http
