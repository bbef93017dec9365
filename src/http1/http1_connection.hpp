#pragma once

// HTTP/1.0 and HTTP/1.1 on a plain or TLS transport. Requests are parsed in place,
// answered in order (pipelined answers share one write where possible) and
// bodies are streamed from their parts without copying file data on plain
// sockets. Request bodies are never handed to the handler: small ones are
// skipped after the reply so the connection stays usable, large ones end it.

#include "http/router.hpp"
#include "net/deadline.hpp"
#include "net/transport.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lumbra::http {

// Request bodies up to this size are read and discarded after the reply;
// larger ones close the connection after the reply.
inline constexpr std::uint64_t kMaxDrainedBody = std::uint64_t{256} * 1024;

// Bytes read and discarded after the reply of a closing connection before
// the socket is closed regardless.
inline constexpr std::uint64_t kMaxLingerBytes = std::uint64_t{4} * 1024 * 1024;

// File data and generated data travel in chunks of this size when they
// cannot go to the socket directly.
inline constexpr std::size_t kBodyChunk = Transport::kMaxCopyChunk;

// Serves HTTP/1.0 and HTTP/1.1 on `t` until either side closes. The
// connection owns itself and lives on the executor of its transport (one
// worker thread), so its state needs no locks. `peer` is the client address
// as "ip:port" or "[ip6]:port". `limits` bound the waits for the client;
// the header limit runs from the start.
void startHttp1Connection(std::unique_ptr<Transport> t, const Router& router, std::string peer,
                          Timeouts limits = {});

} // namespace lumbra::http
