/*
 * Turns what a connection has told about itself into a protocol and hands the transport over to
 * it. HTTP/1.x is the answer wherever HTTP/2 has not been positively signalled, so a missing ALPN
 * result or a null `tls` falls back to it. The transport is moved into whichever connection
 * starts.
 */
#include "server/protocol.hpp"

#include "http1/http1_connection.hpp"
#include "http2/http2_connection.hpp"
#include "net/tls.hpp"
#include "net/tls_transport.hpp"

#include <utility>

namespace lumbra::http {

Protocol chooseProtocol(const ProtocolSignal& signal) noexcept {
    switch (signal.source) {
    case ProtocolSignal::Source::Plain:
        return Protocol::Http1;
    case ProtocolSignal::Source::Preface:
        return signal.http2Preface ? Protocol::Http2 : Protocol::Http1;
    case ProtocolSignal::Source::Alpn:
        return signal.tls != nullptr && signal.tls->alpn() == "h2" ? Protocol::Http2
                                                                   : Protocol::Http1;
    }
    return Protocol::Http1;
}

void startProtocol(std::unique_ptr<Transport> t, const ProtocolSignal& signal, const Router& router,
                   std::string peer, Timeouts limits) {
    if (chooseProtocol(signal) == Protocol::Http1) {
        startHttp1Connection(std::move(t), router, std::move(peer), limits);
        return;
    }
    Http2Options options;
    options.logRefusals = limits.logExpiry;
    // ALPN holds h2 back from weak connections; should a client get it
    // anyway, the session refuses with INADEQUATE_SECURITY.
    if (signal.tls != nullptr) {
        // Must come before `t` is moved away below, because signal.tls points into it.
        options.inadequateSecurity = !http2SecurityAdequate(signal.tls->ssl());
    }
    startHttp2Session(std::move(t), router, std::move(peer), options, limits);
}

} // namespace lumbra::http
