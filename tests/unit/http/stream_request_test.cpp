/*
 * Feeds makeStreamRequest optional method, authority and path values and checks both the outcome
 * it returns and the Request it fills. One table drives everything: each row gives the inputs and
 * the expected result, and the loop builds a StreamFields from it and compares. The protocol,
 * peer, host and target are compared for refused rows too, so those must be filled in whatever the
 * outcome.
 */
#include "http/stream_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumbra::http {
namespace {

TEST(MakeStreamRequest, PseudoFieldsBecomeTheRequest) {
    const HeaderField host[] = {{"host", "fallback.example"}};
    struct Case {
        const char* name;
        std::optional<std::string_view> method, authority, path;
        bool withHost;
        StreamTarget outcome;
        std::string_view host, target, path_, query;
    };
    const Case kCases[] = {
        {"origin form", "GET", "a.example", "/d%20ir/f.txt?x=1", false, StreamTarget::Route,
         "a.example", "/d%20ir/f.txt?x=1", "/d ir/f.txt", "x=1"},
        {"host field without authority", "GET", std::nullopt, "/f", true, StreamTarget::Route,
         "fallback.example", "/f", "/f", ""},
        {"asterisk", "OPTIONS", "a.example", "*", false, StreamTarget::Asterisk, "a.example", "*",
         "", ""},
        {"connect takes the authority", "CONNECT", "a.example:443", std::nullopt, false,
         StreamTarget::Route, "a.example:443", "a.example:443", "", ""},
        {"absolute form refused", "GET", "a.example", "http://a.example/f", false,
         StreamTarget::Refuse, "a.example", "http://a.example/f", "", ""},
        {"no path refused", "GET", "a.example", std::nullopt, false, StreamTarget::Refuse,
         "a.example", "", "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        StreamFields f{c.method, c.authority, c.path, {}};
        if (c.withHost) {
            f.fields = host;
        }
        // Declared outside the call so that it is still alive when r is read below.
        std::string storage;
        Request r;
        EXPECT_EQ(makeStreamRequest(f, "HTTP/3.0", 3, "127.0.0.1:5", storage, r), c.outcome);
        EXPECT_EQ(r.proto, "HTTP/3.0");
        EXPECT_EQ(r.protoMajor, 3);
        EXPECT_EQ(r.peer, "127.0.0.1:5");
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.target, c.target);
        // Decoded path and query are compared only for routed requests other than CONNECT, whose
        // target "a.example:443" has neither. For "/d%20ir/f.txt?x=1" they are "/d ir/f.txt" and
        // "x=1".
        if (c.outcome == StreamTarget::Route && c.method != "CONNECT") {
            EXPECT_EQ(r.path, c.path_);
            EXPECT_EQ(r.rawQuery, c.query);
        }
    }
}

} // namespace
} // namespace lumbra::http
