/*
 * Sends one request per table row through a Router with a cross-origin policy and checks the
 * headers of the answer. The policy adds its headers to the response of a handler that replies
 * 200; a preflight is answered with 204 without reaching that handler, unless the policy is off.
 * The status therefore tells who answered, and with it which headers belong in the response.
 */
#include "http/cors.hpp"
#include "http/router.hpp"
#include "support/recording_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbra::http {
namespace {

// Every value of `name`, joined with " | " ("-" when there is none).
std::string values(const Fields& f, std::string_view name) {
    std::string out;
    f.forEach([&](std::string_view n, std::string_view v) {
        // Names are compared exactly, case included, so the caller has to use the spelling under
        // which the field was stored.
        if (n == name) {
            out += out.empty() ? "" : " | ";
            out += v;
        }
    });
    return out.empty() ? "-" : out;
}

TEST(Cors, HeadersAndPreflightsByPolicy) {
    const std::string expose(kCorsExposeHeaders);
    struct Case {
        const char* name;
        std::vector<std::string> allow;
        const char* method;
        const char* origin;      // nullptr: no Origin header
        bool requestMethod;      // Access-Control-Request-Method sent
        int status;              // 200: the handler answered
        const char* allowOrigin; // "-": none
        const char* vary;
        bool exposed;
        bool methods; // Access-Control-Allow-Methods sent
    };
    // With *, every origin gets the same answer and the policy adds nothing to Vary. With a list,
    // the answer depends on the request, so Origin goes into Vary even when the header is missing
    // or its value is not listed. The host matches without regard to case, and the answer repeats
    // the spelling that was sent, not the one in the policy. OPTIONS is a preflight only together
    // with Access-Control-Request-Method.
    const Case kCases[] = {
        {"off", {}, "GET", "https://a.example", false, 200, "-", "-", false, false},
        {"off, preflight reaches the handler",
         {},
         "OPTIONS",
         "https://a.example",
         true,
         200,
         "-",
         "-",
         false,
         false},
        {"any, no Origin", {"*"}, "GET", nullptr, false, 200, "*", "-", true, false},
        {"any", {"*"}, "GET", "https://a.example", false, 200, "*", "-", true, false},
        {"any, preflight", {"*"}, "OPTIONS", "https://a.example", true, 204, "*", "-", false, true},
        {"any, OPTIONS without request method",
         {"*"},
         "OPTIONS",
         "https://a.example",
         false,
         200,
         "*",
         "-",
         true,
         false},
        {"star among origins",
         {"https://b.example", "*"},
         "GET",
         "https://a.example",
         false,
         200,
         "*",
         "-",
         true,
         false},
        {"listed",
         {"https://a.example", "https://b.example"},
         "GET",
         "https://b.example",
         false,
         200,
         "https://b.example",
         "Origin",
         true,
         false},
        {"listed, other case",
         {"https://A.example"},
         "GET",
         "https://a.example",
         false,
         200,
         "https://a.example",
         "Origin",
         true,
         false},
        {"not listed",
         {"https://a.example"},
         "GET",
         "https://c.example",
         false,
         200,
         "-",
         "Origin",
         false,
         false},
        {"list, no Origin",
         {"https://a.example"},
         "HEAD",
         nullptr,
         false,
         200,
         "-",
         "Origin",
         false,
         false},
        {"listed, preflight",
         {"https://a.example"},
         "OPTIONS",
         "https://a.example",
         true,
         204,
         "https://a.example",
         "Origin",
         false,
         true},
        {"not listed, preflight",
         {"https://a.example"},
         "OPTIONS",
         "https://c.example",
         true,
         204,
         "-",
         "Origin",
         false,
         false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Router router;
        router.handle([](ResponseWriter& w, const Request&) {
            // Adds to Vary instead of replacing it, so a value the policy has already put there
            // survives.
            w.header().add("Vary", "Accept-Encoding");
            w.writeHeader(200);
        });
        router.allowCrossOrigin(CorsPolicy::fromList(c.allow));
        std::vector<HeaderField> fields;
        if (c.origin != nullptr) {
            fields.push_back({"Origin", c.origin});
        }
        if (c.requestMethod) {
            fields.push_back({"Access-Control-Request-Method", "GET"});
        }
        Request r;
        r.method = c.method;
        r.path = "/maps/e1m1.bsp";
        r.fields = fields;
        test::RecordingWriter w;
        router.serve(w, r);
        const Fields& h = w.fields();
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(values(h, "Access-Control-Allow-Origin"), c.allowOrigin);
        // The table's vary is only the policy's share. A handler that ran appends its own: a
        // listed GET yields Origin | Accept-Encoding, its preflight just Origin, and a GET with
        // the policy off just Accept-Encoding.
        std::string vary = c.status == 200 ? "Accept-Encoding" : "-";
        if (std::string(c.vary) != "-") {
            vary = c.status == 200 ? std::string(c.vary) + " | Accept-Encoding" : c.vary;
        }
        EXPECT_EQ(values(h, "Vary"), vary);
        EXPECT_EQ(values(h, "Access-Control-Expose-Headers"), c.exposed ? expose : "-");
        // A preflight from an origin that is not listed still gets 204; the refusal shows only in
        // the absent allow headers.
        EXPECT_EQ(values(h, "Access-Control-Allow-Methods"), c.methods ? "GET, HEAD" : "-");
        EXPECT_EQ(values(h, "Access-Control-Allow-Headers"),
                  c.methods ? std::string(kCorsAllowHeaders) : "-");
    }
}

} // namespace
} // namespace lumbra::http
