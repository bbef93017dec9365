#pragma once

// Cross-origin access (CORS) for pages on other origins: the allow headers
// on every answer, and preflight requests answered with 204.

#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <string>
#include <vector>

namespace lumbra::http {

struct CorsPolicy {
    bool anyOrigin = false;           // "Access-Control-Allow-Origin: *"
    std::vector<std::string> origins; // otherwise these, each echoed when it asks

    // From the configured list: "*" anywhere means any origin.
    static CorsPolicy fromList(const std::vector<std::string>& list);
    bool enabled() const noexcept { return anyOrigin || !origins.empty(); }
};

// The headers a preflight gets besides the origin ones.
inline constexpr std::string_view kCorsAllowMethods = "GET, HEAD";
inline constexpr std::string_view kCorsAllowHeaders =
    "Range, If-Range, If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since";
// Response headers a script may read beyond the always-readable ones.
inline constexpr std::string_view kCorsExposeHeaders =
    "Content-Length, Content-Encoding, Content-Range, Accept-Ranges, ETag";

// Sets the CORS headers for `r` (a list of origins adds "Vary: Origin" to
// every answer). A preflight (OPTIONS with Origin and
// Access-Control-Request-Method) is answered here with 204: returns true.
bool applyCors(const CorsPolicy& policy, ResponseWriter& w, const Request& r);

} // namespace lumbra::http
