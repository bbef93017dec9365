#pragma once

// The HTTPS context: TLS 1.0 to 1.3, the server's cipher order, ALPN
// offering h2 then http/1.1.

#include "common/result.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct ssl_ctx_st; // SSL_CTX
struct ssl_st;     // SSL

namespace lumbra::http {

// Owns one SSL_CTX, configured at start-up and shared read-only by every
// connection of the HTTPS listener. A reload may put another in its place
// (a renewed certificate): connections accepted later use the new one,
// those already open keep the one they began with.
class TlsContext {
public:
    explicit TlsContext(ssl_ctx_st* ctx) noexcept : ctx_(ctx) {}
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // The SSL_CTX in use; valid until the next replaceWith.
    ssl_ctx_st* native() const noexcept;

    // A new server-side connection object on the SSL_CTX in use (which the
    // connection keeps alive); null on failure. Callable from any thread.
    ssl_st* newConnection() const noexcept;

    // Takes `fresh`'s SSL_CTX for every later connection; `fresh` is left
    // with this one's old context, freed with it.
    void replaceWith(TlsContext& fresh) noexcept;

private:
    mutable std::mutex mutex_;
    ssl_ctx_st* ctx_;
};

// Loads the certificate chain and key (PEM). Errors name the file and the reason.
Result<std::shared_ptr<TlsContext>> loadTlsContext(const std::string& certFile,
                                                   const std::string& keyFile);

// True when HTTP/2 may run over the suite with this IANA code: TLS 1.3
// suites, and AEAD suites with an ephemeral, authenticated key exchange.
// Every other suite is one that HTTP/2 forbids (unknown codes included).
bool http2CipherPermitted(std::uint16_t ianaCode) noexcept;

// True when the connection's protocol version (TLS 1.2 or later) and cipher
// are good enough for HTTP/2. Call after the handshake.
bool http2SecurityAdequate(const ssl_st* ssl) noexcept;

// The reason of the most recent OpenSSL error on this thread (and clears the
// queue); `fallback` when there is none.
std::string tlsErrorReason(std::string_view fallback);

} // namespace lumbra::http
