/*
 * Checks which requests a router passes to its handler and which it answers itself with a redirect
 * to the cleaned path. Each case builds a new Router and a recording writer, calls serve directly
 * and then looks at what the handler saw and what was written. CONNECT is the exception: its path
 * goes to the handler as it is.
 */
#include "http/router.hpp"
#include "support/recording_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumbra::http {
namespace {

TEST(Router, CleanPathsReachTheHandler) {
    // Dots matter only when they fill a whole segment, so ..c, .d and ... are ordinary names. A
    // trailing slash, a space and a lone percent sign are no reason to redirect either.
    const char* kPaths[] = {"/", "/a", "/a/b", "/a/b/", "/a.b/..c/.d/...", "/a b", "/%"};
    for (const char* p : kPaths) {
        SCOPED_TRACE(p);
        Router router;
        std::string seen;
        router.handle([&](ResponseWriter& w, const Request& r) {
            seen = r.path;
            w.writeHeader(204);
        });
        Request r;
        r.method = "GET";
        r.path = p;
        test::RecordingWriter w;
        router.serve(w, r);
        EXPECT_EQ(seen, p);
        EXPECT_EQ(w.status(), 204);
    }
}

TEST(Router, UncleanPathsAreRedirected) {
    struct Case {
        std::string method;
        std::string path;
        std::string query;
        std::string location;
    };
    // In /a/b/../c the two dots remove b, which gives /a/c, and the raw query follows after a
    // question mark. Two dots at the root stay at the root. The path is percent-encoded, so its
    // own question mark becomes %3F and cannot start a query, while the query is passed on
    // unchanged.
    const Case kCases[] = {
        {"GET", "", "", "/"},
        {"GET", "a/b", "", "/a/b"},
        {"GET", "//", "", "/"},
        {"GET", "/a//b", "", "/a/b"},
        {"GET", "/a//b/", "", "/a/b/"},
        {"GET", "/./", "", "/"},
        {"GET", "/a/.", "", "/a"},
        {"GET", "/a/./b/", "", "/a/b/"},
        {"GET", "/a/..", "", "/"},
        {"GET", "/a/../", "", "/"},
        {"GET", "/../../x/", "", "/x/"},
        {"GET", "/a/b/../c", "q=1&r", "/a/c?q=1&r"},
        {"GET", "/a b//c", "", "/a%20b/c"},
        {"GET", "/100%//x?", "", "/100%25/x%3F"},
        {"GET", "/x//\xc3\xa9", "\"&<>", "/x/%C3%A9?\"&<>"},
        {"HEAD", "/a//", "", "/a/"},
        {"POST", "/a/./b", "", "/a/b"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Router router;
        bool called = false;
        router.handle([&](ResponseWriter&, const Request&) { called = true; });
        Request r;
        r.method = c.method;
        r.path = c.path;
        r.rawQuery = c.query;
        test::RecordingWriter w;
        router.serve(w, r);
        EXPECT_FALSE(called);
        EXPECT_EQ(w.status(), 301);
        EXPECT_EQ(w.fields().get("Location").value_or("<none>"), c.location);
        // HEAD gets the type of the page but not the page; POST gets neither.
        const bool html = c.method == "GET" || c.method == "HEAD";
        EXPECT_EQ(w.fields().get("Content-Type").value_or(""),
                  html ? "text/html; charset=utf-8" : "");
        std::string body = w.renderBody();
        if (c.method == "GET") {
            std::string href;
            // Builds the expected link text separately from the router. An unescaped quote in the
            // query would end the href attribute early.
            for (char ch : c.location) {
                switch (ch) {
                case '&':
                    href += "&amp;";
                    break;
                case '<':
                    href += "&lt;";
                    break;
                case '>':
                    href += "&gt;";
                    break;
                case '"':
                    href += "&#34;";
                    break;
                default:
                    href += ch;
                }
            }
            EXPECT_EQ(body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
        } else {
            EXPECT_EQ(body, "");
        }
    }
}

TEST(Router, ConnectIsNotCleaned) {
    Router router;
    int calls = 0;
    router.handle([&](ResponseWriter& w, const Request&) {
        ++calls;
        w.writeHeader(404);
    });
    // The same empty path with GET is redirected to the root, so the 404 here can only come from
    // the handler.
    Request r;
    r.method = "CONNECT";
    r.path = "";
    test::RecordingWriter w;
    router.serve(w, r);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(w.status(), 404);
    EXPECT_FALSE(w.fields().get("Location").has_value());
}

} // namespace
} // namespace lumbra::http
