#pragma once

// The versions of the libraries the HTTP server runs with, as they report
// themselves at run time.

#include <string>

namespace lumbra::http {

// "OpenSSL 3.0.11 19 Sep 2023"
std::string openSslVersion();
// "1.52.0"
std::string nghttp2Version();

} // namespace lumbra::http
