#pragma once

// The TLS end of an accepted socket: handshake, then HTTP/2 or HTTP/1.1 as
// ALPN decided.

#include "http/deadline.hpp"
#include "http/router.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace lumbra::http {

class TlsContext;

// Runs the TLS handshake on an accepted socket, then serves HTTP/2 or
// HTTP/1.1 as ALPN decided. A failed handshake is logged with the peer; one
// that outlasts `limits.handshake` is closed without a word (unless
// `limits.logExpiry`). The connection owns itself and lives on the executor
// of its socket.
void startTlsConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<TlsContext> ctx,
                        const Router& router, std::string peer, Timeouts limits = {});

} // namespace lumbra::http
