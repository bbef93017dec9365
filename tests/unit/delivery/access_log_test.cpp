/*
 * Runs handlers against a recording writer and compares the finished access log line byte for
 * byte. LoggingResponseWriter sits in front of a writer: header, body and finish line calls reach
 * the inner writer's own objects, while the wrapper also keeps the first status sent. logHandler
 * runs the handler it is given and leaves one line in the writer's finishLine(), put together from
 * request fields, the status and response headers. The last test covers text chosen by the client,
 * where bytes that could break or blur the line must come out as \xNN.
 */
#include "delivery/access_log.hpp"
#include "delivery/content_coding.hpp"
#include "support/recording_writer.hpp"
#include "support/test_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbra {
namespace {

using test::RecordingWriter;
using test::TestRequest;

TEST(LoggingResponseWriter, PassesThroughAndRemembersTheSentStatus) {
    RecordingWriter inner;
    LoggingResponseWriter w(inner);
    // -1 stands for a response whose status was not sent yet. The recording writer reports 0 in
    // that state, so the two values show which object answered.
    EXPECT_EQ(w.status, -1);

    w.header().set("Content-Type", "image/png");
    w.body().appendBytes("abc");
    w.finishLine() = "x";
    EXPECT_EQ(inner.fields().get("Content-Type").value_or(""), "image/png");
    EXPECT_EQ(inner.renderBody(), "abc");
    EXPECT_EQ(inner.finishLine(), "x");
    // Equal addresses prove that the wrapper hands out the inner objects themselves and not
    // copies, so a reference a handler keeps still writes to the real response.
    EXPECT_EQ(&w.body(), &inner.body());
    EXPECT_EQ(&w.header(), &inner.header());
    EXPECT_EQ(inner.status(), 0) << "appending a body sends no status through the wrapper";
    EXPECT_EQ(w.status, -1);

    // The first status has to do two things at once: reach the inner writer and stay readable in
    // the wrapper.
    w.writeHeader(206);
    EXPECT_EQ(inner.status(), 206);
    EXPECT_EQ(w.status, 206);
    // The client saw the first status; the log must show the same one.
    w.writeHeader(500);
    EXPECT_EQ(inner.status(), 206);
    EXPECT_EQ(w.status, 206);
}

TEST(LogHandler, LineForEachKindOfResponse) {
    struct Case {
        const char* name;
        std::string peer;
        std::string host;
        std::string method;
        std::string target;
        std::string proto;
        test::Headers headers;
        http::Handler handler;
        std::string expected;
    };
    // Sets no Content-Length, and its log line therefore shows a length of 0.
    const http::Handler refuse = [](http::ResponseWriter& w, const http::Request&) {
        w.header().set("Connection", "close");
        w.writeHeader(403);
    };
    const http::Handler notFound = [](http::ResponseWriter& w, const http::Request&) {
        w.writeHeader(404);
    };
    // The entry has no file behind it and the last argument asks for no body, so the logged size
    // can only come from Content-Length. With gzip accepted that is 1000 stored bytes plus 18
    // bytes of gzip framing, 1018; without it, the uncompressed 4000.
    const http::Handler gzip = [](http::ResponseWriter& w, const http::Request& r) {
        PakFileEntry e;
        e.size = 1000;
        e.filelen = 4000;
        e.method = 8;
        w.header().set("Content-Type", "text/plain");
        deliverEntry(e, w, parseAcceptEncoding(r), false);
    };
    // Appends a body but never calls writeHeader, so the line shows status -1 next to the length
    // 5.
    const http::Handler bodyOnly = [](http::ResponseWriter& w, const http::Request&) {
        w.header().set("Content-Length", "5");
        w.body().appendBytes("hello");
    };
    // An expected line holds peer, host, the quoted request line, status and length, then in
    // quotes the content coding (- if none), Referer and User-Agent. The target is logged as
    // received: %5C stays encoded and the query stays in. Of two Referer lines the first counts,
    // whatever the case of its name. One literal is delimited by x because its text contains a
    // parenthesis followed by a quote, which would end a plain raw string.
    const Case kCases[] = {
        {"refused",
         "127.0.0.1:54321",
         "example.test:8080",
         "GET",
         "/data/a%5Cb",
         "HTTP/1.1",
         {{"User-Agent", "curl/8.0.1"}},
         refuse,
         R"(127.0.0.1:54321 example.test:8080 "GET /data/a%5Cb HTTP/1.1" 403 0 "-" "" "curl/8.0.1")"},
        {"not found over HTTP/2",
         "[::1]:40000",
         "localhost",
         "HEAD",
         "/missing?x=1&y",
         "HTTP/2.0",
         {{"Referer", "http://ref.example/page"}},
         notFound,
         R"([::1]:40000 localhost "HEAD /missing?x=1&y HTTP/2.0" 404 0 "-" "http://ref.example/page" "")"},
        {"gzip delivery",
         "10.1.2.3:1",
         "h",
         "GET",
         "/data/t.txt",
         "HTTP/1.0",
         {{"Accept-Encoding", "gzip"},
          {"referer", "first"},
          {"Referer", "second"},
          {"USER-AGENT", "Mozilla/5.0 (X11)"}},
         gzip,
         R"x(10.1.2.3:1 h "GET /data/t.txt HTTP/1.0" 200 1018 "gzip" "first" "Mozilla/5.0 (X11)")x"},
        {"inflated delivery",
         "10.1.2.3:2",
         "h",
         "POST",
         "/t",
         "HTTP/1.1",
         {},
         gzip,
         R"(10.1.2.3:2 h "POST /t HTTP/1.1" 200 4000 "-" "" "")"},
        {"body without a status",
         "127.0.0.1:9",
         "",
         "GET",
         "/",
         "HTTP/1.1",
         {},
         bodyOnly,
         R"(127.0.0.1:9  "GET / HTTP/1.1" -1 5 "-" "" "")"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TestRequest tr(c.headers);
        tr.req.peer = c.peer;
        tr.req.host = c.host;
        tr.req.method = c.method;
        tr.req.target = c.target;
        tr.req.proto = c.proto;
        RecordingWriter w;
        // The finish line starts out filled so that a log line appended to old text, rather than
        // replacing it, fails the comparison.
        w.finishLine() = "left over from an earlier request on this connection";
        logHandler(c.handler, w, tr.req);
        EXPECT_EQ(w.finishLine(), c.expected);
    }
}

TEST(LogHandler, ControlBytesCannotForgeALine) {
    // The Referer is built with an explicit length of 12 because it contains a NUL, at which a
    // plain C string would stop.
    TestRequest tr(
        {{"User-Agent", "a\r\n127.0.0.1:1 h \"GET /forged HTTP/1.1\" 200 0 \"-\" \"\" \"\""},
         {"Referer", std::string("tab\there\0nul", 12)}});
    tr.req.peer = "127.0.0.1:7";
    tr.req.host = "h\x1b[31m";
    tr.req.target = "/p\x7fq";
    const http::Handler h = [](http::ResponseWriter& w, const http::Request&) {
        w.writeHeader(404);
    };
    RecordingWriter w;
    logHandler(h, w, tr.req);
    // Tab, NUL, CR, LF, ESC and DEL each become \x and two hex digits, which keeps the output on
    // one line. Double quotes pass through unchanged.
    EXPECT_EQ(w.finishLine(),
              "127.0.0.1:7 h\\x1b[31m \"GET /p\\x7fq HTTP/1.1\" 404 0 \"-\" "
              "\"tab\\x09here\\x00nul\" "
              "\"a\\x0d\\x0a127.0.0.1:1 h \"GET /forged HTTP/1.1\" 200 0 \"-\" \"\" \"\"\"");
    // Bytes of other scripts are left as they are.
    TestRequest utf(test::Headers{{"User-Agent", "B\xc3\xbc\x63her/1.0"}});
    // Method, target and protocol keep the TestRequest defaults, which the expected line shows as
    // GET, / and HTTP/1.1. The c in the header is spelled \x63 because a hex escape swallows every
    // hex digit that follows it.
    utf.req.peer = "127.0.0.1:8";
    utf.req.host = "h";
    RecordingWriter w2;
    logHandler(h, w2, utf.req);
    EXPECT_EQ(w2.finishLine(),
              "127.0.0.1:8 h \"GET / HTTP/1.1\" 404 0 \"-\" \"\" \"B\xc3\xbc\x63her/1.0\"");
    // Runes that other readers end lines at, and bytes that are no UTF-8.
    TestRequest seps(test::Headers{{"User-Agent", "a\xc2\x85\x62\xe2\x80\xa8\x63\x85"}});
    // The header holds U+0085 (c2 85), U+2028 (e2 80 a8) and a lone 85 byte, the target U+2029.
    // Each byte is escaped on its own, so the original bytes can still be read from the log.
    seps.req.peer = "127.0.0.1:9";
    seps.req.host = "h";
    seps.req.target = "/\xe2\x80\xa9";
    RecordingWriter w3;
    logHandler(h, w3, seps.req);
    EXPECT_EQ(w3.finishLine(), "127.0.0.1:9 h \"GET /\\xe2\\x80\\xa9 HTTP/1.1\" 404 0 \"-\" \"\" "
                               "\"a\\xc2\\x85b\\xe2\\x80\\xa8c\\x85\"");
}

} // namespace
} // namespace lumbra
