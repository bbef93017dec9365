#pragma once

// The access log: one line per request that reaches the handler, written
// after the response is complete.

#include "http/router.hpp"

namespace lumbra {

// Runs `inner` with a LoggingResponseWriter around `w` and logs the line.
void logHandler(const http::Handler& inner, http::ResponseWriter& w, const http::Request& r);

} // namespace lumbra
