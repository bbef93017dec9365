#pragma once

// Serving HTTP/2 on a connection: reads and writes as the socket allows and
// lets an Http2ServerSession do the protocol.

#include "http/router.hpp"
#include "http2/http2_session.hpp"
#include "net/deadline.hpp"
#include "net/transport.hpp"

#include <memory>
#include <string>

namespace lumbra::http {

// Serves HTTP/2 on a transport on which ALPN agreed "h2", or whose client
// opened with the HTTP/2 preface on the plain port. The connection owns
// itself and lives on the executor of its transport. `limits`: the header
// limit runs until the first request, the idle limit while no stream is
// open, the send limit while streams are open and nothing is taken.
void startHttp2Session(std::unique_ptr<Transport> t, const Router& router, std::string peer,
                       Http2Options options = {}, Timeouts limits = {});

} // namespace lumbra::http
