/*
 * Feeds request heads as text to RequestParser and checks the result it returns and the
 * RequestHead it fills. Two tables cover heads that arrive in one piece: accepted ones are
 * compared part by part, refused ones by status code and reason. Another test keeps one parser
 * while its buffer grows, dropping the consumed bytes between calls and calling reset() before the
 * next request. The last test looks at the size limit from both sides.
 */
#include "http1/http1_parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumbra::http {
namespace {

// Parses with a new parser each time, so nothing carries over from one case to the next.
ParseResult parseAll(std::string_view text, RequestHead& head) {
    RequestParser p;
    return p.parse(text, head);
}

TEST(RequestParser, AcceptsWellFormedHeads) {
    struct Case {
        const char* name;
        std::string text;
        std::string method, target, path, query, proto, host;
        int minor;
        RequestBodyKind body;
        std::uint64_t length;
        // These flags are independent: a request can name both close and keep-alive, and then both
        // are set.
        bool close, keepAlive, expect;
    };
    using K = RequestBodyKind;
    // Rows differ from the simple GET in one or two points each, so a failing row points at the
    // rule that broke. Several show leniency that has to stay: bare LF line ends, an empty Host,
    // raw UTF-8 in the target, and no Host at all on HTTP/1.0.
    const Case kCases[] = {
        {"simple GET", "GET /a/b HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET", "/a/b", "/a/b", "",
         "HTTP/1.1", "example.com", 1, K::None, 0, false, false, false},
        {"query split off and path decoded", "GET /a%20b/%41?x=%zz&y HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET", "/a%20b/%41?x=%zz&y", "/a b/A", "x=%zz&y", "HTTP/1.1", "h", 1, K::None, 0, false,
         false, false},
        {"encoded slash and backslash decode", "GET /a%2Fb%5c HTTP/1.1\r\nHost: h\r\n\r\n", "GET",
         "/a%2Fb%5c", "/a/b\\", "", "HTTP/1.1", "h", 1, K::None, 0, false, false, false},
        {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", "HTTP/1.0", "", 0,
         K::None, 0, false, false, false},
        {"bare LF line ends", "GET /x HTTP/1.1\nHost: h\n\n", "GET", "/x", "/x", "", "HTTP/1.1",
         "h", 1, K::None, 0, false, false, false},
        {"field value trimmed, empty Host allowed",
         "GET / HTTP/1.1\r\nHost:\r\nX-A: \t v a \t\r\n\r\n", "GET", "/", "/", "", "HTTP/1.1", "",
         1, K::None, 0, false, false, false},
        {"absolute form takes path and authority",
         "GET http://other:81/p/q?z HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "http://other:81/p/q?z",
         "/p/q", "z", "HTTP/1.1", "other:81", 1, K::None, 0, false, false, false},
        {"absolute form without path", "GET http://h HTTP/1.1\r\nHost: h\r\n\r\n", "GET",
         "http://h", "", "", "HTTP/1.1", "h", 1, K::None, 0, false, false, false},
        {"CONNECT authority form", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", "CONNECT",
         "h:443", "", "", "HTTP/1.1", "h:443", 1, K::None, 0, false, false, false},
        {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "*", "", "", "HTTP/1.1",
         "h", 1, K::None, 0, false, false, false},
        {"higher minor version", "GET / HTTP/1.7\r\nHost: h\r\n\r\n", "GET", "/", "/", "",
         "HTTP/1.7", "h", 7, K::None, 0, false, false, false},
        {"content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n", "POST", "/",
         "/", "", "HTTP/1.1", "h", 1, K::Length, 12, false, false, false},
        {"zero content length is no body",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "POST", "/", "/", "",
         "HTTP/1.1", "h", 1, K::None, 0, false, false, false},
        {"repeated identical content length",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 7, 7\r\ncontent-length: 7\r\n\r\n", "POST",
         "/", "/", "", "HTTP/1.1", "h", 1, K::Length, 7, false, false, false},
        {"chunked, any case", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ChUnKeD\r\n\r\n",
         "POST", "/", "/", "", "HTTP/1.1", "h", 1, K::Chunked, 0, false, false, false},
        {"connection tokens and expect",
         "GET / HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive, foo\r\nConnection: CLOSE\r\n"
         "Expect: 100-Continue\r\n\r\n",
         "GET", "/", "/", "", "HTTP/1.1", "h", 1, K::None, 0, true, true, true},
        {"obs-text in value", "GET / HTTP/1.1\r\nHost: h\r\nX: caf\xc3\xa9\r\n\r\n", "GET", "/",
         "/", "", "HTTP/1.1", "h", 1, K::None, 0, false, false, false},
        {"raw UTF-8 in target", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: h\r\n\r\n", "GET",
         "/caf\xc3\xa9", "/caf\xc3\xa9", "", "HTTP/1.1", "h", 1, K::None, 0, false, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RequestHead h;
        ParseResult r = parseAll(c.text, h);
        ASSERT_EQ(r.status, ParseStatus::Complete) << r.reason;
        // The blank line belongs to the head, so a complete parse consumes the text to its last
        // byte.
        EXPECT_EQ(r.consumed, c.text.size());
        EXPECT_EQ(h.method, c.method);
        EXPECT_EQ(h.target, c.target);
        EXPECT_EQ(h.path, c.path);
        // The query is passed on raw, so "x=%zz&y" is accepted although the same "%zz" in a path
        // is an error.
        EXPECT_EQ(h.rawQuery, c.query);
        EXPECT_EQ(h.proto, c.proto);
        // Only major version 1 is accepted, while the minor version may be higher than known:
        // HTTP/1.7 parses and reports 7.
        EXPECT_EQ(h.protoMajor, 1);
        EXPECT_EQ(h.protoMinor, c.minor);
        EXPECT_EQ(h.host, c.host);
        // A Content-Length of 0 is reported as no body, so a caller need not handle a length body
        // of zero bytes.
        EXPECT_EQ(h.bodyKind, c.body);
        // Repeated lengths are accepted if they all agree: "7, 7" in one field and 7 in another
        // still mean 7.
        EXPECT_EQ(h.contentLength, c.length);
        // Connection tokens are gathered over all fields of that name and without regard to case:
        // "Keep-Alive, foo" followed by "CLOSE" sets both flags, and the unknown "foo" is ignored.
        EXPECT_EQ(h.connectionClose, c.close);
        EXPECT_EQ(h.connectionKeepAlive, c.keepAlive);
        EXPECT_EQ(h.expectContinue, c.expect);
    }
}

// Fields of the same name are neither merged nor overwritten. Their spelling and order are kept,
// and only the blanks around values go.
TEST(RequestParser, KeepsFieldsInOrderWithTrimmedValues) {
    RequestHead h;
    std::string text = "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n"
                       "accept-encoding:  deflate \r\nReferer:\r\n\r\n";
    ASSERT_EQ(parseAll(text, h).status, ParseStatus::Complete);
    // Host, the two Accept-Encoding fields and the empty Referer each count.
    ASSERT_EQ(h.fields.size(), 4u);
    EXPECT_EQ(h.fields[1].name, "Accept-Encoding");
    EXPECT_EQ(h.fields[1].value, "gzip");
    EXPECT_EQ(h.fields[2].name, "accept-encoding");
    EXPECT_EQ(h.fields[2].value, "deflate");
    EXPECT_EQ(h.fields[3].value, "");
}

TEST(RequestParser, RefusesMalformedHeads) {
    struct Case {
        const char* name;
        std::string text;
        // 400 stands for a malformed head, 501 for a transfer coding other than a single
        // "chunked", and 505 for a well-formed version that is not 1.x. "HTTP/10.0" therefore gets
        // 400 and not 505, since a version part has one digit.
        int status;
        const char* reason;
    };
    // A valid start without its blank line. Rows add a faulty field and the end, so that the
    // addition is the only thing that can be refused.
    const std::string ok = "GET / HTTP/1.1\r\nHost: h\r\n";
    // The row with the NUL gives its length, 10, because the literal would otherwise stop after
    // "X: a" and leave an unfinished head. The overflow row has twenty digits, more than the
    // largest 64-bit value 18446744073709551615, and must be refused instead of wrapping round to
    // a small length. A second Host is refused even if it equals the first and even on HTTP/1.0,
    // where none is required.
    const Case kCases[] = {
        {"missing Host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
        {"two Host fields", ok + "Host: h\r\n\r\n", 400, "too many Host headers"},
        {"two Host fields on 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400,
         "too many Host headers"},
        {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "invalid Host header"},
        {"space before colon", ok + "X-A : v\r\n\r\n", 400, "invalid header field name"},
        {"separator in name", ok + "X(A): v\r\n\r\n", 400, "invalid header field name"},
        {"empty name", ok + ": v\r\n\r\n", 400, "invalid header field name"},
        {"no colon", ok + "NoColon\r\n\r\n", 400, "invalid header field name"},
        {"NUL in value", ok + std::string("X: a\0b\r\n\r\n", 10), 400,
         "invalid header field value"},
        {"DEL in value", ok + "X: a\x7f\r\n\r\n", 400, "invalid header field value"},
        {"bare CR in value", ok + "X: a\rb\r\n\r\n", 400, "bare CR in request head"},
        {"bare CR as line end", "GET / HTTP/1.1\rHost: h\r\n\r\n", 400, "bare CR in request head"},
        {"obs-fold", ok + "X: a\r\n  b\r\n\r\n", 400, "obsolete line folding"},
        {"white space before first field", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", 400,
         "obsolete line folding"},
        {"conflicting Content-Length", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400,
         "invalid Content-Length"},
        {"conflicting Content-Length in one line", ok + "Content-Length: 5, 6\r\n\r\n", 400,
         "invalid Content-Length"},
        {"signed Content-Length", ok + "Content-Length: +5\r\n\r\n", 400, "invalid Content-Length"},
        {"empty Content-Length", ok + "Content-Length:\r\n\r\n", 400, "invalid Content-Length"},
        {"comma-only Content-Length", ok + "Content-Length: ,\r\n\r\n", 400,
         "invalid Content-Length"},
        {"hex Content-Length", ok + "Content-Length: 0x10\r\n\r\n", 400, "invalid Content-Length"},
        {"overflowing Content-Length", ok + "Content-Length: 99999999999999999999\r\n\r\n", 400,
         "invalid Content-Length"},
        {"Content-Length with chunked",
         ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         "Content-Length with Transfer-Encoding"},
        {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         "Transfer-Encoding in an HTTP/1.0 request"},
        {"gzip coding", ok + "Transfer-Encoding: gzip\r\n\r\n", 501,
         "unsupported transfer encoding"},
        {"chunked not alone", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501,
         "unsupported transfer encoding"},
        {"chunked twice", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         501, "unsupported transfer encoding"},
        {"chunked not last", ok + "Transfer-Encoding: chunked, identity\r\n\r\n", 501,
         "unsupported transfer encoding"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505, "unsupported protocol version"},
        {"HTTP/3.1", "GET / HTTP/3.1\r\nHost: h\r\n\r\n", 505, "unsupported protocol version"},
        {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505, "unsupported protocol version"},
        {"preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, "unsupported protocol version"},
        {"two-digit version", "GET / HTTP/10.0\r\nHost: h\r\n\r\n", 400, "invalid request line"},
        {"lower-case protocol name", "GET / http/1.1\r\nHost: h\r\n\r\n", 400,
         "invalid request line"},
        {"missing version", "GET /\r\nHost: h\r\n\r\n", 400, "invalid request line"},
        {"double space", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400, "invalid request line"},
        {"trailing space", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", 400, "invalid request line"},
        {"tab separator", "GET\t/ HTTP/1.1\r\nHost: h\r\n\r\n", 400, "invalid request line"},
        {"separator in method", "GE(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400, "invalid request line"},
        {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", 400,
         "invalid request line"},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, "invalid URL escape"},
        {"truncated escape", "GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n", 400, "invalid URL escape"},
        {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", 400, "invalid request target"},
        {"userinfo in target", "GET http://u@h/ HTTP/1.1\r\nHost: h\r\n\r\n", 400,
         "invalid request target"},
        {"scheme without authority", "GET http:/x HTTP/1.1\r\nHost: h\r\n\r\n", 400,
         "invalid request target"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RequestHead h;
        ParseResult r = parseAll(c.text, h);
        // Every row contains a complete head, so Incomplete would be wrong here as well as
        // Complete.
        ASSERT_EQ(r.status, ParseStatus::Invalid);
        EXPECT_EQ(r.errorStatus, c.status);
        // The reason is compared too, since many rows share status 400 and could otherwise pass by
        // failing for a different fault.
        EXPECT_EQ(r.reason, c.reason);
    }
}

TEST(RequestParser, GrowingBufferIsIncompleteUntilTheBlankLine) {
    // Two empty lines come first, one ending in CR LF and one in a bare LF. The start of a second
    // request follows the head, to check that the parser stops at the boundary.
    const std::string text = "\r\n\nGET /x HTTP/1.1\r\nHost: h\r\nX: y\r\n\r\nGET /next";
    const std::size_t headEnd = text.find("GET /next");
    RequestParser p;
    RequestHead h;
    std::size_t dropped = 0;
    // Tries every length short of the full head, from an empty buffer up to the one that lacks
    // just the final LF.
    for (std::size_t n = 0; n < headEnd; ++n) {
        SCOPED_TRACE(n);
        // Each call passes the same unfinished head again from its first byte, with more bytes at
        // the end, and leaves out only what the parser has reported as consumed.
        ParseResult r = p.parse(std::string_view(text).substr(dropped, n - dropped), h);
        ASSERT_EQ(r.status, ParseStatus::Incomplete);
        // An incomplete parse can still consume bytes. They must be dropped before the next call,
        // or the parser would see them twice.
        dropped += r.consumed;
    }
    EXPECT_EQ(dropped, 3u); // the empty lines before the request line
    // The whole text is passed now, with "GET /next" behind the head. The consumed count must
    // leave those bytes for the next request.
    ParseResult r = p.parse(std::string_view(text).substr(dropped), h);
    ASSERT_EQ(r.status, ParseStatus::Complete);
    EXPECT_EQ(dropped + r.consumed, headEnd);
    EXPECT_EQ(h.target, "/x");

    // The next request in the same buffer starts where the first one ended.
    p.reset();
    // Completes the leftover to "GET /next HTTP/1.0" and a blank line, 20 bytes in all. Version
    // 1.0 is used because it needs no Host.
    std::string second = text.substr(headEnd) + " HTTP/1.0\n\n";
    r = p.parse(second, h);
    ASSERT_EQ(r.status, ParseStatus::Complete);
    // The same RequestHead is used again, so "/x" from the first request must have been replaced.
    EXPECT_EQ(h.target, "/next");
    EXPECT_EQ(r.consumed, second.size());
}

TEST(RequestParser, HeadSizeLimit) {
    const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    const std::string end = "\r\n\r\n";
    // Builds a valid head of exactly the given size by padding the value of X. The fixed parts
    // take 28 + 4 bytes, so a total of 100 gets 68 letters. A total below 32 would make the
    // unsigned subtraction wrap.
    auto headOf = [&](std::size_t total) {
        return start + std::string(total - start.size() - end.size(), 'a') + end;
    };
    {
        SCOPED_TRACE("exactly at the limit");
        RequestHead h;
        std::string text = headOf(kMaxRequestHead);
        ParseResult r = parseAll(text, h);
        ASSERT_EQ(r.status, ParseStatus::Complete);
        // The limit is inclusive and counts the whole head, blank line included.
        EXPECT_EQ(r.consumed, kMaxRequestHead);
    }
    {
        SCOPED_TRACE("one byte over");
        RequestHead h;
        // This head is well formed and complete, so its size is the only ground for refusing it.
        ParseResult r = parseAll(headOf(kMaxRequestHead + 1), h);
        ASSERT_EQ(r.status, ParseStatus::Invalid);
        EXPECT_EQ(r.errorStatus, 431);
    }
    {
        SCOPED_TRACE("no end in sight");
        RequestHead h;
        // The X line never ends, as with a client that keeps sending without finishing its head.
        std::string text = start + std::string(kMaxRequestHead, 'a');
        // At exactly the limit the parser still asks for more, because only a longer buffer proves
        // that the head is too large.
        ParseResult r = parseAll(text.substr(0, kMaxRequestHead), h);
        EXPECT_EQ(r.status, ParseStatus::Incomplete);
        // One byte more is refused without waiting for the blank line, so a reader that stops on
        // Invalid need not buffer an endless head.
        r = parseAll(text.substr(0, kMaxRequestHead + 1), h);
        ASSERT_EQ(r.status, ParseStatus::Invalid);
        EXPECT_EQ(r.errorStatus, 431);
    }
}

} // namespace
} // namespace lumbra::http
