#pragma once

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace lumbra {

// The single request handler: refusals, resolution, delivery.
void handler(http::ResponseWriter& w, const http::Request& r);

// Sets "Connection: close" for HTTP/1.1 and later, then sends `code` with no body.
void closeWithError(http::ResponseWriter& w, const http::Request& r, int code);

} // namespace lumbra
