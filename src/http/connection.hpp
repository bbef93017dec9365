#pragma once

// Entry points that turn an accepted socket into a served connection. Each
// connection owns itself and lives on the executor of its socket (one
// worker thread), so its state needs no locks.

#include "http/router.hpp"
#include "http/transport.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace lumbra::http {

class TlsContext;

// A plain socket as a Transport. With `sendFile`, file ranges go to the
// socket with sendfile; without, connections copy them through a buffer.
std::unique_ptr<Transport> makePlainTransport(boost::asio::ip::tcp::socket socket,
                                              bool sendFile = true);

// Whether file data for this peer should go out with sendfile. Not for a
// client on this machine (a local proxy, say): it copies every byte out of
// the socket itself, and it does that markedly faster from buffers that the
// kernel just filled from our copy, still in the shared cache, than from
// page-cache pages that sendfile hands over (about a third more throughput
// for large entries on loopback). For remote clients sendfile saves the copy.
bool sendFileTo(const boost::asio::ip::tcp::endpoint& peer) noexcept;

// Serves HTTP/1.0 and HTTP/1.1 on `t` until either side closes.
// `peer` is the client address as "ip:port" or "[ip6]:port".
void startHttp1Connection(std::unique_ptr<Transport> t, const Router& router, std::string peer);

// Runs the TLS handshake on an accepted socket, then serves HTTP/2 or
// HTTP/1.1 as ALPN decided. A failed handshake is logged with the peer.
void startTlsConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<TlsContext> ctx,
                        const Router& router, std::string peer);

// Serves HTTP/2 on a TLS transport on which ALPN agreed "h2".
void startHttp2Session(std::unique_ptr<Transport> t, const Router& router, std::string peer);

} // namespace lumbra::http
