/*
 * Runs a small table of signals through the protocol choice: a plain source gives HTTP/1, and a
 * preface source gives HTTP/2 only when the preface flag is set.
 */
#include "server/protocol.hpp"

#include <gtest/gtest.h>

namespace lumbra::http {
namespace {

// ALPN over a real handshake is covered by the HTTPS integration tests.
TEST(ChooseProtocol, PlainIsHttp1AndThePrefaceChoosesHttp2) {
    using Source = ProtocolSignal::Source;
    struct Case {
        const char* name;
        Source source;
        bool preface;
        Protocol expected;
    };
    const Case kCases[] = {
        {"plain listener", Source::Plain, false, Protocol::Http1},
        {"sniffer saw the preface", Source::Preface, true, Protocol::Http2},
        {"sniffer saw something else", Source::Preface, false, Protocol::Http1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new signal for each row keeps a field set by one case from leaking into the next.
        ProtocolSignal signal;
        signal.source = c.source;
        signal.http2Preface = c.preface;
        EXPECT_EQ(chooseProtocol(signal), c.expected);
    }
}

} // namespace
} // namespace lumbra::http
