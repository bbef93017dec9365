#pragma once

// The HTTPS context: TLS 1.0 to 1.3, the server's cipher order, ALPN
// offering h2 then http/1.1.

#include "common/result.hpp"

#include <memory>
#include <string>

namespace lumbra::http {

class TlsContext;

// Loads the certificate chain and key (PEM). Errors name the file and the reason.
Result<std::shared_ptr<TlsContext>> loadTlsContext(const std::string& certFile,
                                                   const std::string& keyFile);

} // namespace lumbra::http
