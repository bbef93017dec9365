// The HTTP/2 server session driven in memory by an nghttp2 client session:
// what a real client sees (headers, DATA bytes, resets, GOAWAY frames).

#include "common/log.hpp"
#include "http2/http2_session.hpp"
#include "support/http2_exchange.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace lumbra::http {
namespace {

using test::ClientResponse;
using test::Exchange;
using test::LogCapture;

// Text in which moved or lost bytes show. Neighbouring bytes step by 7 letters (a, h, o, v, c),
// and i / 251 shifts the sequence by one more letter every 251 bytes: byte 251 is 'q' where the
// plain step would give 'p'. The sequence repeats after 3263 bytes, which does not divide the
// default frame size of 16384, so swapped frames do not compare equal.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return s;
}

// Serves `file` whole from a FileRange, like the static-content routine.
Handler fileHandler(const std::string& file, std::uint64_t offset, std::uint64_t length,
                    bool setLength = true) {
    // Captures by value, because the handler is called after fileHandler() and its arguments are
    // gone. The file is opened anew for each request, so streams share no handle.
    return [=](ResponseWriter& w, const Request& r) {
        auto f = FileHandle::open(file);
        ASSERT_TRUE(f);
        w.header().set("Content-Type", "application/octet-stream");
        if (setLength) {
            w.header().set("Content-Length", std::to_string(length));
        }
        w.writeHeader(200);
        // A HEAD response gets the same header fields but no body part.
        if (!r.isHead()) {
            // The handle moves into the body because the range may be read long after the handler
            // has returned, whenever the client's window opens again.
            w.body().setFile(std::move(*f));
            w.body().appendFileRange(offset, length);
        }
    };
}

TEST(Http2Session, RequestViewCarriesPseudoHeadersAndFields) {
    Exchange ex;
    // Copies of what the handler saw, so that the checks after pump() do not rely on the request
    // still being there.
    struct Seen {
        std::string method, target, path, rawQuery, proto, host, peer, agent, custom;
        int major = 0, minor = 0;
        std::size_t fieldCount = 0;
    } seen;
    ex.handle([&](ResponseWriter& w, const Request& r) {
        seen = {std::string(r.method),
                std::string(r.target),
                std::string(r.path),
                std::string(r.rawQuery),
                std::string(r.proto),
                std::string(r.host),
                std::string(r.peer),
                std::string(r.header("User-Agent").value_or("")),
                std::string(r.header("x-custom").value_or("")),
                r.protoMajor,
                r.protoMinor,
                r.fields.size()};
        w.writeHeader(204);
    });
    auto id =
        ex.request("GET", "/a%20b/c%5Cd?x=1&y=%41", {{"user-agent", "unit/1"}, {"x-custom", "v"}});
    ex.pump();
    EXPECT_EQ(ex.response(id).status(), 204);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/a%20b/c%5Cd?x=1&y=%41");
    // The path is decoded (%20 to a space, %5C to a backslash), while the target and the raw query
    // keep their escapes: y=%41 does not become y=A.
    EXPECT_EQ(seen.path, "/a b/c\\d");
    EXPECT_EQ(seen.rawQuery, "x=1&y=%41");
    EXPECT_EQ(seen.proto, "HTTP/2.0");
    EXPECT_EQ(seen.major, 2);
    EXPECT_EQ(seen.minor, 0);
    EXPECT_EQ(seen.host, "example.test:8443");
    EXPECT_EQ(seen.peer, "127.0.0.1:5555");
    EXPECT_EQ(seen.agent, "unit/1");
    EXPECT_EQ(seen.custom, "v");
    EXPECT_EQ(seen.fieldCount, 2u); // pseudo-headers are not fields
}

TEST(Http2Session, ResponseHeadersAreLowerCasedWithDateAndNoConnectionFields) {
    Exchange ex;
    ex.handle([](ResponseWriter& w, const Request&) {
        w.header().set("Content-Type", "text/x-test");
        w.header().set("X-Mixed-Case", "Value");
        // Keep-Alive, Transfer-Encoding and Upgrade describe an HTTP/1.1 connection and are not
        // allowed in HTTP/2, so the session has to leave them out even when a handler sets them.
        w.header().set("Keep-Alive", "timeout=5");
        w.header().set("Transfer-Encoding", "chunked");
        w.header().set("Upgrade", "h2c");
        w.writeHeader(200);
        w.body().appendBytes("hello");
    });
    auto id = ex.request("GET", "/x");
    ex.pump();
    const auto& r = ex.response(id);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("content-type"), "text/x-test");
    EXPECT_EQ(r.header("x-mixed-case"), "Value");
    // The handler gave no length; this one is worked out from the five bytes of "hello".
    EXPECT_EQ(r.header("content-length"), "5");
    ASSERT_TRUE(r.header("date"));
    // An HTTP date has a fixed width of 29 characters: 25 for day, date and time, then " GMT" from
    // position 25.
    EXPECT_EQ(r.header("date")->size(), 29u);
    EXPECT_EQ(r.header("date")->substr(25), " GMT");
    for (const char* absent :
         {"keep-alive", "transfer-encoding", "upgrade", "connection", "server"}) {
        EXPECT_FALSE(r.header(absent)) << absent;
    }
    // HTTP/2 field names must be lower case, so the names are scanned as the client received them,
    // not looked up.
    for (const auto& [n, v] : r.headers) {
        for (char c : n) {
            EXPECT_FALSE(c >= 'A' && c <= 'Z') << n;
        }
    }
    EXPECT_EQ(r.body, "hello");
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.closeCode, NGHTTP2_NO_ERROR);
}

TEST(Http2Session, ContentLengthAndBodyPerMethodAndStatus) {
    struct Case {
        const char* name;
        const char* method;
        std::function<void(ResponseWriter&)> handler;
        std::optional<std::string> contentLength; // nullopt: header absent
        std::string body;
        // Whether DATA frames are expected at all. An empty body has to end on the HEADERS frame,
        // so even an empty DATA frame fails a case that has false here.
        bool expectData;
    };
    // The length comes from the handler if it is a valid number, otherwise from the parts in the
    // body (3 + 3 = 6 in the first case). HEAD without a handler length and 304 announce none,
    // because there is no body to measure.
    const std::vector<Case> kCases = {
        {"bytes without length", "GET",
         [](ResponseWriter& w) {
             w.body().appendBytes("abc");
             w.body().appendBytes("def");
         },
         "6", "abcdef", true},
        {"bare 404", "GET", [](ResponseWriter& w) { w.writeHeader(404); }, "0", "", false},
        {"no writeHeader, no body", "GET", [](ResponseWriter&) {}, "0", "", false},
        {"HEAD bare", "HEAD", [](ResponseWriter& w) { w.writeHeader(404); }, std::nullopt, "",
         false},
        {"HEAD keeps handler length", "HEAD",
         [](ResponseWriter& w) {
             w.header().set("Content-Length", "1234");
             w.writeHeader(200);
         },
         "1234", "", false},
        {"HEAD sends no DATA even with parts", "HEAD",
         [](ResponseWriter& w) {
             w.header().set("Content-Length", "3");
             w.body().appendBytes("xyz");
         },
         "3", "", false},
        {"handler length caps the body", "GET",
         [](ResponseWriter& w) {
             // 10 bytes are appended but 4 were announced. The first four go out and the stream
             // ends normally, since the client must not get more than the length it was told.
             w.header().set("Content-Length", "4");
             w.body().appendBytes("0123456789");
         },
         "4", "0123", true},
        {"304 has no length", "GET", [](ResponseWriter& w) { w.writeHeader(304); }, std::nullopt,
         "", false},
        {"invalid handler length is recomputed", "GET",
         [](ResponseWriter& w) {
             w.header().set("Content-Length", "12x");
             w.body().appendBytes("abc");
         },
         "3", "abc", true},
        {"changes after writeHeader are ignored", "GET",
         [](ResponseWriter& w) {
             // writeHeader() fixes the header fields, so X-After comes too late. The body may
             // still grow afterwards, and its two bytes still count towards the length.
             w.header().set("X-Before", "1");
             w.writeHeader(200);
             w.header().set("X-After", "1");
             w.body().appendBytes("ok");
         },
         "2", "ok", true},
    };
    // Lives outside the loop so that the warning about "12x", logged during one of the cases, can
    // be checked after the last one.
    LogCapture log;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Exchange ex;
        ex.handle([&](ResponseWriter& w, const Request&) { c.handler(w); });
        auto id = ex.request(c.method, "/f");
        ex.pump();
        const auto& r = ex.response(id);
        EXPECT_TRUE(r.closed);
        EXPECT_FALSE(r.reset);
        // Compares optionals: nullopt matches an absent header and differs from "0".
        EXPECT_EQ(r.header("content-length"), c.contentLength);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.dataFrames > 0, c.expectData);
        // The view makes this a comparison of text; two const char* would be compared by address.
        if (std::string_view(c.name) == "changes after writeHeader are ignored") {
            EXPECT_TRUE(r.header("x-before"));
            EXPECT_FALSE(r.header("x-after"));
        }
    }
    EXPECT_NE(log.text().find("Content-Length \"12x\""), std::string::npos);
}

TEST(Http2Session, FileRangeBodiesStreamAcrossFlowControlWindows) {
    test::TempDir dir;
    // Far larger than the client's default 64 KiB windows: the session has
    // to resume as WINDOW_UPDATEs arrive.
    const std::string content = pattern(3 * 1024 * 1024 + 123);
    const std::string file = dir.write("big.bin", content);
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint64_t length;
    };
    const Case kCases[] = {
        {"whole file", 0, content.size()},
        {"middle range", 70000, 200001},
        {"last byte", content.size() - 1, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Exchange ex;
        ex.handle(fileHandler(file, c.offset, c.length));
        auto id = ex.request("GET", "/big.bin");
        ex.pump();
        const auto& r = ex.response(id);
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
        // Checked first and with ASSERT, so that a wrong length ends the test before the contents
        // are compared.
        ASSERT_EQ(r.body.size(), c.length);
        // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of text, as
        // EXPECT_EQ would.
        EXPECT_TRUE(r.body == content.substr(c.offset, c.length));
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.closeCode, NGHTTP2_NO_ERROR);
    }
}

TEST(Http2Session, DataFramesAsLargeAsTheClientAllows) {
    test::TempDir dir;
    const std::string content = pattern(1000000);
    const std::string file = dir.write("big.bin", content);
    struct Case {
        const char* name;
        std::vector<nghttp2_settings_entry> settings;
        // The exact size of the largest DATA frame: smaller frames fail the case just as larger
        // ones do.
        std::size_t largest;
    };
    // In the second case the client allows frames of 1048576 bytes and a stream window of
    // 16777216, both more than the body of 1000000. What limits the frame then is the server's own
    // kHttp2MaxDataPayload.
    const Case kCases[] = {
        {"default frame size", {}, 16384},
        {"larger frames and windows",
         {{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1u << 20},
          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 24}},
         kHttp2MaxDataPayload},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Exchange ex({}, c.settings);
        ex.handle(fileHandler(file, 0, content.size()));
        ex.pump(); // settle the SETTINGS first
        auto id = ex.request("GET", "/big.bin");
        ex.pump();
        EXPECT_TRUE(ex.response(id).body == content);
        EXPECT_EQ(ex.largestData(), c.largest);
    }
}

// The handler itself appends no body here, so the length the client sees can only be the one that
// the handler set.
TEST(Http2Session, HeadGetsHeadersOnly) {
    test::TempDir dir;
    const std::string file = dir.write("f.bin", pattern(100000));
    Exchange ex;
    ex.handle(fileHandler(file, 0, 100000));
    auto id = ex.request("HEAD", "/f.bin");
    ex.pump();
    const auto& r = ex.response(id);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("content-length"), "100000");
    EXPECT_EQ(r.dataFrames, 0);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.closed);
}

TEST(Http2Session, ShortBodyResetsTheStream) {
    test::TempDir dir;
    const std::string file = dir.write("short.bin", pattern(50000));
    struct Case {
        const char* name;
        Handler handler;
    };
    // Both cases promise more than they deliver: 80000 bytes from a file of 50000, and 10 bytes
    // from a part of 3.
    const Case kCases[] = {
        // The range runs past the end of the file (it shrank after the
        // length was decided).
        {"file shorter than range", fileHandler(file, 0, 80000)},
        {"parts shorter than announced length",
         [](ResponseWriter& w, const Request&) {
             w.header().set("Content-Length", "10");
             w.body().appendBytes("abc");
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Exchange ex;
        ex.handle(c.handler);
        auto id = ex.request("GET", "/short.bin");
        ex.pump();
        const auto& r = ex.response(id);
        // The head with status 200 has already gone out when the shortage is found, so a reset is
        // the one way left to tell the client that the body is incomplete.
        EXPECT_EQ(r.status(), 200);
        EXPECT_TRUE(r.reset);
        EXPECT_EQ(r.closeCode, NGHTTP2_INTERNAL_ERROR);
        EXPECT_FALSE(ex.serverFailed()); // only the stream ends
    }
}

// With `stalls`, every other read is a turn without output (kAgain).
class CountingSource : public BodySource {
public:
    explicit CountingSource(std::size_t total, bool failAtEnd = false, bool stalls = false)
        : total_(total), failAtEnd_(failAtEnd), stalls_(stalls) {}
    // The file handle is ignored, as the bytes are computed. A result of zero means the end,
    // kAgain means nothing yet, and an error breaks off the body.
    Result<std::size_t> read(const FileHandle&, std::span<std::byte> out) override {
        // stalled_ starts false and flips on each read, so the first read stalls, the second
        // delivers, the third stalls, and so on; the final zero is delayed in the same way.
        // Without stalls_ the flag is never touched.
        if (stalls_ && (stalled_ = !stalled_)) {
            return kAgain;
        }
        if (done_ == total_) {
            // The error comes only after the last byte was handed out, so a failing source still
            // delivers its full total first.
            if (failAtEnd_) {
                return makeError("inflate: broken");
            }
            return std::size_t{0};
        }
        // Odd-sized pieces, like an inflater's output.
        std::size_t n = std::min({out.size(), total_ - done_, std::size_t{7777}});
        for (std::size_t i = 0; i < n; ++i) {
            // Counts from done_, not from the start of the piece, so the text does not depend on
            // how the reads were cut.
            out[i] = static_cast<std::byte>('A' + (done_ + i) % 26);
        }
        done_ += n;
        return n;
    }

private:
    std::size_t total_;
    bool failAtEnd_;
    bool stalls_;
    bool stalled_ = false;
    std::size_t done_ = 0;
};

TEST(Http2Session, GeneratedBodiesAreReadInChunks) {
    const std::size_t total = 200000;
    std::string expected(total, '\0');
    for (std::size_t i = 0; i < total; ++i) {
        // The same formula as in CountingSource::read(), written over the whole length.
        expected[i] = static_cast<char>('A' + i % 26);
    }
    struct Case {
        const char* name;
        bool setLength;
        bool failAtEnd;
        std::optional<std::string> contentLength;
        bool reset;
        bool stalls = false;
    };
    // Where the handler sets no length the header is absent, because a source does not tell its
    // size beforehand; the end of the stream then marks the end of the body.
    const Case kCases[] = {
        {"with length", true, false, std::to_string(total), false},
        {"without length", false, false, std::nullopt, false},
        {"failing source", false, true, std::nullopt, true},
        {"turns without output", true, false, std::to_string(total), false, true},
        {"turns without output, no length", false, false, std::nullopt, false, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Exchange ex;
        ex.handle([&](ResponseWriter& w, const Request&) {
            if (c.setLength) {
                w.header().set("Content-Length", std::to_string(total));
            }
            w.writeHeader(200);
            // An empty part in front of the source must neither end the body nor hold it up.
            w.body().appendBytes("");
            w.body().appendSource(std::make_unique<CountingSource>(total, c.failAtEnd, c.stalls));
        });
        auto id = ex.request("GET", "/gen");
        ex.pump();
        const auto& r = ex.response(id);
        EXPECT_EQ(r.header("content-length"), c.contentLength);
        EXPECT_EQ(r.reset, c.reset);
        // Holds for the failing source too: its bytes arrive in full, and the reset follows them.
        EXPECT_EQ(r.body.size(), total);
        EXPECT_TRUE(r.body == expected);
    }
}

TEST(Http2Session, ConnectionCloseWindsDownAfterOpenStreams) {
    test::TempDir dir;
    const std::string content = pattern(500000);
    const std::string file = dir.write("big.bin", content);
    Exchange ex;
    // Built once and captured by reference below; it has to live until pump() has run the handler.
    auto big = fileHandler(file, 0, content.size());
    ex.handle([&](ResponseWriter& w, const Request& r) {
        if (r.path == "/refused") {
            // What closeWithError does for HTTP/1.1 and later.
            w.header().set("Connection", "close");
            w.writeHeader(403);
            return;
        }
        big(w, r);
    });
    auto bigId = ex.request("GET", "/big.bin");
    auto refusedId = ex.request("GET", "/refused");
    ex.pump();

    const auto& refused = ex.response(refusedId);
    EXPECT_EQ(refused.status(), 403);
    EXPECT_EQ(refused.header("content-length"), "0");
    // The field asks the session to wind the connection down, but it must not itself reach an
    // HTTP/2 client.
    EXPECT_FALSE(refused.header("connection"));
    // The large body was requested first and is still under way when the refusal is answered, so
    // it has to finish untouched.
    const auto& b = ex.response(bigId);
    EXPECT_EQ(b.body.size(), content.size());
    EXPECT_EQ(b.closeCode, NGHTTP2_NO_ERROR);

    // First the notice (any stream may still arrive), then the final GOAWAY
    // naming the last stream, sent only once both streams were done.
    ASSERT_EQ(ex.goaways().size(), 2u);
    // 0x7fffffff is the highest possible stream number, so this first GOAWAY rules out no stream
    // yet.
    EXPECT_EQ(ex.goaways()[0].lastStreamId, 0x7fffffff);
    EXPECT_EQ(ex.goaways()[0].errorCode, NGHTTP2_NO_ERROR);
    // The refused request was the second and last one opened, so its number is the highest that
    // the server handled.
    EXPECT_EQ(ex.goaways()[1].lastStreamId, refusedId);
    EXPECT_EQ(ex.goaways()[1].errorCode, NGHTTP2_NO_ERROR);
    EXPECT_EQ(ex.goaways()[1].streamsClosedBefore, 2u);
    EXPECT_TRUE(ex.server().closing());
    EXPECT_EQ(ex.server().openStreams(), 0u);
}

TEST(Http2Session, NotFoundKeepsTheConnection) {
    Exchange ex;
    ex.handle([](ResponseWriter& w, const Request&) { w.writeHeader(404); });
    auto id = ex.request("GET", "/missing");
    ex.pump();
    EXPECT_EQ(ex.response(id).status(), 404);
    // An error status alone does not close the connection. The 403 in the test above did so
    // because its handler set Connection: close.
    EXPECT_TRUE(ex.goaways().empty());
    EXPECT_FALSE(ex.server().closing());
    EXPECT_TRUE(ex.server().wantRead());
}

TEST(Http2Session, ManyConcurrentStreamsOnOneConnection) {
    test::TempDir dir;
    // 45000 bytes: the last slice starts at 249 * 100 = 24900 and ends at 44900, so no stream runs
    // past the end of the file.
    const std::string content = pattern(250 * 100 + 20000);
    const std::string file = dir.write("f.bin", content);
    Exchange ex;
    ex.handle([&](ResponseWriter& w, const Request& r) {
        // Each stream gets its own slice so mixed-up DATA would show.
        std::uint64_t n = std::stoull(std::string(r.rawQuery));
        // The query is the stream's index, so "?7" gets the 20000 bytes from offset 700. The
        // slices overlap but no two are equal.
        fileHandler(file, n * 100, 20000)(w, r);
    });
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 250; ++i) {
        ids.push_back(ex.request("GET", "/f.bin?" + std::to_string(i)));
    }
    ex.pump();
    for (int i = 0; i < 250; ++i) {
        SCOPED_TRACE(i);
        const auto& r = ex.response(ids[static_cast<std::size_t>(i)]);
        EXPECT_EQ(r.status(), 200);
        EXPECT_TRUE(r.body == content.substr(static_cast<std::size_t>(i) * 100, 20000));
        EXPECT_EQ(r.closeCode, NGHTTP2_NO_ERROR);
    }
    EXPECT_EQ(ex.server().openStreams(), 0u);
}

TEST(Http2Session, FinishLineIsLoggedOnceThePerStreamWorkEnds) {
    test::TempDir dir;
    const std::string file = dir.write("big.bin", pattern(500000));
    // Declared before the block so that it outlives the Exchange, whose destruction writes the
    // line of the abandoned stream.
    LogCapture log;
    {
        Exchange ex;
        ex.handle([&](ResponseWriter& w, const Request& r) {
            w.finishLine() = "done " + std::string(r.target);
            if (r.target == "/big") {
                fileHandler(file, 0, 500000)(w, r);
            } else {
                w.body().appendBytes("x");
            }
        });
        ex.request("GET", "/small");
        ex.request("GET", "/big");
        // Three rounds are not enough for 500000 bytes, which need about eight client windows of
        // 65535 bytes, while the one-byte body is done.
        ex.pump(3); // the big body is still under way
        EXPECT_NE(log.text().find("done /small\n"), std::string::npos);
        EXPECT_EQ(log.text().find("done /big"), std::string::npos);
    }
    // The connection ended with the stream abandoned: its line is written too.
    std::string text = log.text();
    EXPECT_NE(text.find("done /big\n"), std::string::npos);
    // The first and the last match are at the same place, so the line was written once and not
    // again when the connection ended.
    EXPECT_EQ(text.find("done /small"), text.rfind("done /small"));
}

TEST(Http2Session, ServerAnswersTargetsTheHandlerNeverSees) {
    struct Case {
        const char* method;
        const char* path;
        int status; // 0: the stream is refused with PROTOCOL_ERROR
    };
    // "OPTIONS *" is a valid request, which the session answers itself. "GET *" is malformed in
    // HTTP/2 and resets the stream. A bad escape such as %zz still makes a well-formed request, so
    // it gets a 400 response instead of a reset.
    const Case kCases[] = {
        {"OPTIONS", "*", 200},
        {"GET", "*", 0},
        {"GET", "/bad%zzescape", 400},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Exchange ex;
        bool called = false;
        ex.handle([&](ResponseWriter&, const Request&) { called = true; });
        auto id = ex.request(c.method, c.path);
        ex.pump();
        const auto& r = ex.response(id);
        if (c.status == 0) {
            EXPECT_TRUE(r.reset);
            EXPECT_EQ(r.closeCode, NGHTTP2_PROTOCOL_ERROR);
        } else {
            EXPECT_EQ(r.status(), c.status);
            // Answers made by the session itself announce an empty body, as a handler's bare
            // status does.
            EXPECT_EQ(r.header("content-length"), "0");
        }
        EXPECT_FALSE(called);
    }
}

TEST(Http2Session, OversizedHeaderListGets431) {
    Exchange ex;
    bool called = false;
    ex.handle([&](ResponseWriter&, const Request&) { called = true; });
    // One field repeated: HPACK sends it once and then as a one-byte index,
    // so the block is small on the wire but over the limit once decoded.
    std::vector<std::pair<std::string, std::string>> extra(400, {"x-big", pattern(3000)});
    auto id = ex.request("GET", "/x", extra);
    ex.pump();
    // 400 values of 3000 bytes decode to 1200000 bytes. That costs this one request a 431, not the
    // connection; the next test sends 300 such fields, and they pass.
    EXPECT_FALSE(ex.serverFailed());
    EXPECT_EQ(ex.response(id).status(), 431);
    EXPECT_EQ(ex.response(id).header("content-length"), "0");
    EXPECT_FALSE(called);
}

TEST(Http2Session, ParkedStreamsHoldNoHeaderMemory) {
    // Window 0: every response is parked after its head. Each request's
    // header block decodes to about 900 KB (one field, sent once and then
    // as HPACK references).
    Exchange ex({}, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    ex.handle([](ResponseWriter& w, const Request& r) {
        // The handler still sees the whole decoded request; the memory may be given up only
        // afterwards.
        EXPECT_EQ(r.fields.size(), 300u);
        w.body().appendBytes(std::string(1000, 'b'));
    });
    std::vector<std::pair<std::string, std::string>> extra(300, {"x-big", pattern(3000)});
    std::vector<std::int32_t> ids;
    for (std::uint32_t i = 0; i < kHttp2MaxConcurrentStreams; ++i) {
        ids.push_back(ex.request("GET", "/x", extra));
    }
    ex.pump();
    EXPECT_EQ(ex.server().openStreams(), kHttp2MaxConcurrentStreams);
    // The bound is for the parked streams together, while a single request decoded to about 900
    // KB, so the session cannot be keeping the fields of even one of them.
    EXPECT_LT(ex.server().heldHeaderBytes(), std::size_t{64} * 1024);
    for (auto id : ids) {
        EXPECT_EQ(ex.response(id).status(), 200);
        // HEADERS frames are not subject to flow control, so the status arrives although the
        // window of zero holds back the body.
        EXPECT_TRUE(ex.response(id).body.empty());
    }
    // The new window also applies to the streams already open, and 65535 is ample for the 1000
    // bytes each has left to send.
    ex.setStreamWindow(65535);
    ex.pump();
    for (auto id : ids) {
        EXPECT_EQ(ex.response(id).body, std::string(1000, 'b'));
    }
    EXPECT_EQ(ex.server().openStreams(), 0u);
    EXPECT_EQ(ex.server().heldHeaderBytes(), 0u);
}

TEST(Http2Session, StreamsOverTheHeaderBudgetAreRefusedAndTheConnectionLives) {
    // What parked streams keep of their requests (here a long access-log
    // line each) counts against the connection's budget.
    Exchange ex({}, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    constexpr std::size_t kLine = 100000;
    ex.handle([](ResponseWriter& w, const Request&) {
        w.finishLine() = std::string(kLine, 'l');
        w.body().appendBytes("parked");
    });
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 30; ++i) {
        ids.push_back(ex.request("GET", "/x"));
    }
    ex.pump();
    std::size_t answered = 0;
    for (auto id : ids) {
        const ClientResponse& r = ex.response(id);
        if (r.reset) {
            // This code tells the client that the request was not processed, so it may be sent
            // again.
            EXPECT_EQ(r.closeCode, NGHTTP2_REFUSED_STREAM);
        } else {
            EXPECT_EQ(r.status(), 200);
            ++answered;
        }
    }
    // A stream's line is known only once its handler has run, so the stream that crosses the
    // budget is still answered and the next one is refused. With a budget of 250000, say, two
    // lines fit, the third brings the total to 300000, and the fourth request is refused: 250000 /
    // 100000 + 1 = 3.
    EXPECT_EQ(answered, kHttp2HeaderBudget / kLine + 1);
    // One line of the margin is for the stream that crosses the budget, the other leaves room for
    // whatever else the streams hold.
    EXPECT_LE(ex.server().heldHeaderBytes(), kHttp2HeaderBudget + 2 * kLine);
    EXPECT_FALSE(ex.serverFailed());
    EXPECT_TRUE(ex.goaways().empty());
    // Once the parked streams end, the budget is free again.
    ex.setStreamWindow(65535);
    ex.pump();
    EXPECT_EQ(ex.server().heldHeaderBytes(), 0u);
    // The same connection has to accept a new request, which shows that the refusals did no
    // lasting harm.
    auto id = ex.request("GET", "/x");
    ex.pump();
    EXPECT_EQ(ex.response(id).body, "parked");
}

TEST(Http2Session, FileBodiesBeyondTheLimitWaitTheirTurn) {
    test::TempDir dir;
    const std::string content = pattern(100000);
    const std::string file = dir.write("f.bin", content);
    Exchange ex({}, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    // Counts handler calls. A request that waits must not have reached its handler, or its file
    // would already be open.
    int served = 0;
    ex.handle([&](ResponseWriter& w, const Request& r) {
        ++served;
        fileHandler(file, 0, content.size())(w, r);
    });
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 40; ++i) {
        ids.push_back(ex.request("GET", "/f.bin"));
    }
    ex.pump();
    // With a window of zero no body can finish, so the first requests keep their places and the
    // count stays at the limit.
    EXPECT_EQ(served, static_cast<int>(kHttp2MaxFileStreams));
    EXPECT_EQ(ex.server().fileStreams(), kHttp2MaxFileStreams);
    EXPECT_EQ(ex.server().waitingStreams(), 40 - kHttp2MaxFileStreams);
    // A waiting request the client gives up on leaves the queue.
    ex.cancel(ids.back());
    // The cancelled request is the last of the 40 and so still in the queue. Dropping it changes
    // the waiting count but not the number of open files.
    ex.pump();
    EXPECT_EQ(ex.server().waitingStreams(), 39 - kHttp2MaxFileStreams);
    // 1048576 bytes is more than a whole body of 100000, so streams can finish and each one that
    // ends makes room for a waiting one.
    ex.setStreamWindow(1 << 20);
    ex.pump();
    // 39 and not 40: the cancelled request must never be handed to the handler.
    EXPECT_EQ(served, 39);
    // Stops one short of the end, because the last request was cancelled and has no response to
    // check.
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ex.response(ids[i]).status(), 200);
        EXPECT_TRUE(ex.response(ids[i]).body == content);
    }
    EXPECT_EQ(ex.server().fileStreams(), 0u);
    EXPECT_EQ(ex.server().openStreams(), 0u);
}

TEST(Http2Session, UploadsAreDiscardedAndWindowsReopen) {
    Exchange ex;
    // The handler never touches the request body, so the session has to take it in and throw it
    // away by itself.
    ex.handle([](ResponseWriter& w, const Request&) { w.body().appendBytes("thanks"); });
    // More than both receive windows together.
    auto id = ex.request("POST", "/upload", {}, std::uint64_t{kHttp2ConnectionWindow} + 5000000);
    ex.pump();
    EXPECT_EQ(ex.response(id).status(), 200);
    EXPECT_EQ(ex.response(id).body, "thanks");
    // The client can send its last byte only if the server kept reopening both windows, since the
    // body is 5000000 bytes larger than the connection window.
    EXPECT_EQ(ex.uploadLeft(), 0u);
    EXPECT_FALSE(ex.serverFailed());
}

TEST(Http2Session, InadequateSecurityRefusesTheConnection) {
    Http2Options options;
    options.inadequateSecurity = true;
    Exchange ex(options);
    bool called = false;
    ex.handle([&](ResponseWriter&, const Request&) { called = true; });
    // Sent before the first pump(), so the request may arrive along with the client's opening
    // frames and must still not reach the handler.
    ex.request("GET", "/x");
    ex.pump();
    // An ASSERT, because front() on an empty list is undefined.
    ASSERT_FALSE(ex.goaways().empty());
    EXPECT_EQ(ex.goaways().front().errorCode, NGHTTP2_INADEQUATE_SECURITY);
    EXPECT_FALSE(called);
    EXPECT_TRUE(ex.server().closing());
}

} // namespace
} // namespace lumbra::http
