#pragma once

// A plain TCP socket as a Transport.

#include "net/transport.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace lumbra::http {

// With `sendFile`, file ranges go to the socket with sendfile; without,
// connections copy them through a buffer.
std::unique_ptr<Transport> makePlainTransport(boost::asio::ip::tcp::socket socket,
                                              bool sendFile = true);

// Whether file data for this peer should go out with sendfile. Not for a
// client on this machine (a local proxy, say): it copies every byte out of
// the socket itself, and it does that markedly faster from buffers that the
// kernel just filled from our copy, still in the shared cache, than from
// page-cache pages that sendfile hands over (about a third more throughput
// for large entries on loopback). For remote clients sendfile saves the copy.
bool sendFileTo(const boost::asio::ip::tcp::endpoint& peer) noexcept;

} // namespace lumbra::http
