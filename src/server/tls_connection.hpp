#pragma once

// The TLS end of an accepted socket: handshake, then HTTP/2 or HTTP/1.1 as
// ALPN decided.

#include "http/router.hpp"
#include "net/deadline.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace lumbra::http {

class TlsContext;

// Runs the TLS handshake on an accepted socket, then serves HTTP/2 or
// HTTP/1.1 as ALPN decided. A failed handshake is logged with the peer; one
// that outlasts `limits.handshake` is closed without a word (unless
// `limits.logExpiry`). The connection owns itself and lives on the executor
// of its socket; it is counted in `openGauge` (when given) for as long as it
// exists.
void startTlsConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<TlsContext> ctx,
                        const Router& router, std::string peer,
                        std::atomic<std::int64_t>* openGauge = nullptr, Timeouts limits = {},
                        Arrival arrival = {});

} // namespace lumbra::http
