// One response-head decision, two serialisations: each case runs the same
// handler over a real HTTP/1 connection and over an in-memory HTTP/2
// session and checks that both say the same thing (status, length, coding
// fields, body, close).

#include "http/response_head.hpp"
#include "support/http1_loopback.hpp"
#include "support/http2_exchange.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumbra::http {
namespace {

// Brings the answers of two transports into one shape, so that a single table of expectations fits
// either. overHttp1 cuts the first answer out of raw bytes and overHttp2 copies fields that are
// already decoded; both drop the date, which changes from run to run. The first test sends
// handlers through these two helpers. The second skips the transport, calls decideResponseHead
// directly and compares the returned members. Field names are stored in lower case, so lookups
// have to use lower-case names too.
struct Seen {
    int status = 0;
    std::map<std::string, std::string> fields; // lower-case names
    std::string body;
    bool closes = false;

    // Absence comes back as nullopt and not as an empty string, so a test can demand that a field
    // is missing.
    std::optional<std::string> field(const std::string& name) const {
        auto it = fields.find(name);
        return it == fields.end() ? std::nullopt : std::optional(it->second);
    }
};

std::string lower(std::string s) {
    for (char& c : s) {
        // std::tolower is undefined for negative values other than EOF, and plain char may be
        // signed, hence the cast first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The first answer on an HTTP/1 connection, followed by a request that
// shows whether the connection stayed open.
Seen overHttp1(const std::string& method, const Handler& handler) {
    test::TempDir dir;
    test::Http1Loopback session(dir, handler);
    const std::string raw =
        session.exchange(method + " /x HTTP/1.1\r\nHost: a\r\n\r\n" +
                         "GET /end HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    Seen s;
    const std::size_t headEnd = raw.find("\r\n\r\n");
    // Twelve characters is the shortest text that can hold the protocol, a space and three status
    // digits. Without this check the substr and stoi below could throw on a truncated answer.
    if (headEnd == std::string::npos || raw.size() < 12) {
        ADD_FAILURE() << "no head in " << raw;
        return s;
    }
    // The protocol name and its space take 9 characters, so the status digits sit at 9 to 11.
    s.status = std::stoi(raw.substr(9, 3));
    std::size_t at = raw.find("\r\n") + 2;
    // headEnd is the CRLF that ends the last field line, so after that line the position is
    // headEnd + 2 and the loop stops. A head without fields starts at that position and never
    // enters the loop.
    while (at < headEnd) {
        const std::size_t eol = raw.find("\r\n", at);
        const std::string line = raw.substr(at, eol - at);
        const std::size_t colon = line.find(':');
        // Skips the colon and exactly one space. A repeated name keeps only its last value.
        s.fields[lower(line.substr(0, colon))] = line.substr(colon + 2);
        at = eol + 2;
    }
    std::string rest = raw.substr(headEnd + 4);
    // These answers end at the blank line even when they declare a length, so the bytes that
    // follow already belong to the second answer.
    const bool bodyless = method == "HEAD" || s.status == 204 || s.status == 304;
    std::size_t bodyLen = rest.size();
    if (bodyless) {
        bodyLen = 0;
    } else if (auto cl = s.field("content-length")) {
        // Only the declared bytes are this answer's body. With length 4 and 0123 sent, what
        // remains starts at the second answer's status line. Without a length everything left
        // counts as body.
        bodyLen = std::min<std::size_t>(std::stoull(*cl), rest.size());
    }
    s.body = rest.substr(0, bodyLen);
    rest.erase(0, bodyLen);
    // The connection counts as closed when no later head is followed directly by the text end,
    // which marks an answer to the second request.
    s.closes = rest.find("\r\n\r\nend") == std::string::npos;
    s.fields.erase("date");
    return s;
}

Seen overHttp2(const std::string& method, const Handler& handler) {
    test::Exchange ex;
    ex.handle(handler);
    const auto id = ex.request(method, "/x");
    ex.pump();
    const auto& r = ex.response(id);
    Seen s;
    s.status = r.status();
    for (const auto& [n, v] : r.headers) {
        // The pseudo-header is read through status() above and has no counterpart among HTTP/1
        // fields.
        if (n != ":status" && n != "date") {
            s.fields[n] = v;
        }
    }
    s.body = r.body;
    EXPECT_FALSE(r.reset);
    // HTTP/2 has no Connection field, so an ending connection shows up as a GOAWAY frame instead.
    s.closes = !ex.goaways().empty();
    return s;
}

TEST(ResponseHead, BothProtocolsSerialiseOneDecision) {
    struct Case {
        const char* name;
        const char* method;
        std::function<void(ResponseWriter&)> respond;
        int status;
        std::optional<std::string> length; // nullopt: no Content-Length
        std::string body;
        std::map<std::string, std::string> fields; // further fields that must arrive
        bool closes = false;
    };
    const std::vector<Case> kCases = {
        {"known parts give the length",
         "GET",
         [](ResponseWriter& w) {
             // Two parts of 3 bytes give the length 6. The handler never calls writeHeader, so
             // this row also covers the default status 200.
             w.body().appendBytes("abc");
             w.body().appendBytes("def");
         },
         200,
         "6",
         "abcdef",
         {}},
        {"bare 404", "GET", [](ResponseWriter& w) { w.writeHeader(404); }, 404, "0", "", {}},
        {"HEAD keeps the declared length",
         "HEAD",
         [](ResponseWriter& w) {
             // Nothing is appended, yet the declared length must arrive, because a HEAD answer
             // describes what GET would send.
             w.header().set("Content-Length", "1234");
             w.writeHeader(200);
         },
         200,
         "1234",
         "",
         {}},
        {"HEAD without parts says no length",
         "HEAD",
         [](ResponseWriter& w) { w.writeHeader(200); },
         200,
         std::nullopt,
         "",
         {}},
        {"204 has no length",
         "GET",
         [](ResponseWriter& w) {
             // HTTP forbids Content-Length on a 204, so the declared 5 has to disappear.
             w.header().set("Content-Length", "5");
             w.writeHeader(204);
         },
         204,
         std::nullopt,
         "",
         {}},
        {"304 keeps the declared length and sends no body",
         "GET",
         [](ResponseWriter& w) {
             w.header().set("Content-Length", "10");
             w.writeHeader(304);
         },
         304,
         "10",
         "",
         {}},
        {"declared length caps the parts",
         "GET",
         [](ResponseWriter& w) {
             // Ten bytes are offered against a declared 4. On HTTP/1 the six extra bytes would be
             // read as the start of the next answer.
             w.header().set("Content-Length", "4");
             w.body().appendBytes("0123456789");
         },
         200,
         "4",
         "0123",
         {}},
        {"invalid length is recomputed",
         "GET",
         [](ResponseWriter& w) {
             // One character that is not a digit spoils the whole value; it is not read as 12.
             w.header().set("Content-Length", "12x");
             w.body().appendBytes("abc");
         },
         200,
         "3",
         "abc",
         {}},
        {"length above 2^63-1 is invalid",
         "GET",
         [](ResponseWriter& w) {
             // This is 2^63. It would still fit an unsigned 64-bit integer, so the bound is a rule
             // of its own and not a parse overflow.
             w.header().set("Content-Length", "9223372036854775808");
             w.body().appendBytes("abc");
         },
         200,
         "3",
         "abc",
         {}},
        {"coding fields pass, framing fields do not",
         "GET",
         [](ResponseWriter& w) {
             w.header().set("Content-Encoding", "gzip");
             w.header().set("Vary", "Accept-Encoding");
             // Framing belongs to the connection, and HTTP/2 does not allow this field at all. The
             // loop below checks its absence in every row.
             w.header().set("Transfer-Encoding", "chunked");
             w.body().appendBytes("zz");
         },
         200,
         "2",
         "zz",
         {{"content-encoding", "gzip"}, {"vary", "Accept-Encoding"}}},
        {"status outside 100..999 becomes 500",
         "GET",
         [](ResponseWriter& w) { w.writeHeader(1000); },
         500,
         "0",
         "",
         {}},
        {"Connection: close from the handler ends the connection",
         "GET",
         [](ResponseWriter& w) {
             // The body must still arrive whole; only the connection ends afterwards.
             w.header().set("Connection", "close");
             w.body().appendBytes("bye");
         },
         200,
         "3",
         "bye",
         {},
         true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Handler h = [&](ResponseWriter& w, const Request&) { c.respond(w); };
        for (const Seen& s : {overHttp1(c.method, h), overHttp2(c.method, h)}) {
            EXPECT_EQ(s.status, c.status);
            // Both sides are optionals, so an expected nullopt passes only if the field is
            // missing.
            EXPECT_EQ(s.field("content-length"), c.length);
            EXPECT_EQ(s.body, c.body);
            EXPECT_FALSE(s.field("transfer-encoding"));
            for (const auto& [n, v] : c.fields) {
                EXPECT_EQ(s.field(n), v) << n;
            }
            EXPECT_EQ(s.closes, c.closes);
        }
    }
}

// Looks at members that the wire does not show apart, such as bodyAllowed against sendBody and
// declaredLength against contentLength.
TEST(ResponseHead, DecisionTable) {
    struct Case {
        const char* name;
        int status;
        std::vector<std::pair<std::string, std::string>> fields;
        std::uint64_t parts; // inline bytes in the body
        bool isHead;
        ResponseHead want;
    };
    auto head = [](int status, bool body, bool send, std::optional<std::uint64_t> declared,
                   std::optional<std::uint64_t> length, std::optional<std::uint64_t> limit) {
        // The arguments after the status overwrite the other five compared members in order: body
        // allowed, body sent, declared length, sent length, body limit.
        ResponseHead h = beginResponseHead(status);
        h.bodyAllowed = body;
        h.sendBody = send;
        h.declaredLength = declared;
        h.contentLength = length;
        h.bodyLimit = limit;
        return h;
    };
    // With the lengths x, 7 and 9, x is skipped, 7 is taken and 9 is ignored, so the limit is 7
    // although the body has 5 bytes. The value with leading zeros equals 1 but is refused for its
    // digit count, so the length comes from the single body byte. HEAD with 5 bytes keeps length 5
    // but has limit 0.
    const std::vector<Case> kCases = {
        {"plain 200", 200, {}, 5, false, head(200, true, true, {}, 5, 5)},
        {"HEAD with parts", 200, {}, 5, true, head(200, true, false, {}, 5, 0)},
        {"first valid length wins",
         200,
         {{"Content-Length", "x"}, {"Content-Length", "7"}, {"Content-Length", "9"}},
         5,
         false,
         head(200, true, true, 7, 7, 7)},
        {"digits beyond 19 are refused",
         200,
         {{"Content-Length", "00000000000000000001"}},
         1,
         false,
         head(200, true, true, {}, 1, 1)},
        {"largest length",
         200,
         {{"Content-Length", "9223372036854775807"}},
         0,
         false,
         head(200, true, true, 9223372036854775807ULL, 9223372036854775807ULL,
              9223372036854775807ULL)},
        {"1xx has neither body nor length", 103, {}, 0, false, head(103, false, false, {}, {}, 0)},
        {"99 becomes 500", 99, {}, 0, false, head(500, true, true, {}, 0, 0)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Fields f;
        for (const auto& [n, v] : c.fields) {
            // add and not set, because one row needs three fields of the same name.
            f.add(n, v);
        }
        Body b;
        if (c.parts > 0) {
            b.appendBytes(std::string(c.parts, 'x'));
        }
        const ResponseHead h = decideResponseHead(c.status, f, b, c.isHead);
        EXPECT_EQ(h.status, c.want.status);
        EXPECT_EQ(h.bodyAllowed, c.want.bodyAllowed);
        EXPECT_EQ(h.sendBody, c.want.sendBody);
        EXPECT_EQ(h.declaredLength, c.want.declaredLength);
        EXPECT_EQ(h.contentLength, c.want.contentLength);
        EXPECT_EQ(h.bodyLimit, c.want.bodyLimit);
    }
}

} // namespace
} // namespace lumbra::http
