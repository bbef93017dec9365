#pragma once

// The one place that decides which protocol a connection speaks, from what
// the connection has told: nothing (a plain listener without HTTP/2), the
// first bytes (the HTTP/2 preface sniffer) or the TLS handshake (ALPN).

#include "http/router.hpp"
#include "net/deadline.hpp"
#include "net/transport.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace lumbra::http {

class TlsTransport;

// What a connection has told about its protocol.
struct ProtocolSignal {
    enum class Source : std::uint8_t {
        Plain,   // nothing: HTTP/1.x
        Preface, // the first bytes were read on the plain port
        Alpn,    // the TLS handshake is done
    };
    Source source = Source::Plain;
    bool http2Preface = false;         // Preface: the HTTP/2 client preface came
    const TlsTransport* tls = nullptr; // Alpn: the connection, for its ALPN and ciphers
};

enum class Protocol : std::uint8_t { Http1, Http2 };

Protocol chooseProtocol(const ProtocolSignal& signal) noexcept;

// Starts the protocol chooseProtocol picks on `t` (which `signal.tls`, if
// set, points into). `limits` go to the protocol.
void startProtocol(std::unique_ptr<Transport> t, const ProtocolSignal& signal, const Router& router,
                   std::string peer, Timeouts limits);

} // namespace lumbra::http
