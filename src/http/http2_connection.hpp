#pragma once

// Serving HTTP/2 on a connection: reads and writes as the socket allows and
// lets an Http2ServerSession do the protocol.

#include "http/http2_session.hpp"
#include "http/router.hpp"
#include "http/transport.hpp"

#include <memory>
#include <string>

namespace lumbra::http {

// Serves HTTP/2 on a transport on which ALPN agreed "h2", or whose client
// opened with the HTTP/2 preface on the plain port. The connection
// owns itself and lives on the executor of its transport.
void startHttp2Session(std::unique_ptr<Transport> t, const Router& router, std::string peer,
                       Http2Options options = {});

} // namespace lumbra::http
