#pragma once

// The TLS side of QUIC: the certificate and key loaded for GnuTLS (the QUIC
// handshake needs it; OpenSSL 3.0 has no QUIC interface) and one server
// session per connection, configured for ngtcp2's crypto helper with ALPN
// "h3" mandatory. GnuTLS stays inside this file's implementation.

#include "common/result.hpp"

#include <memory>
#include <mutex>
#include <string>

struct ngtcp2_crypto_conn_ref;

namespace lumbra::http {

// The certificate and key of the HTTP/3 listener. Sessions made from it keep
// the credentials they started with; replaceWith (a reload) hands new ones
// to sessions made afterwards.
class QuicCredentials {
public:
    // Loads `certFile` (PEM, chain after the leaf) and `keyFile` (PEM).
    // Errors read "quic: FILE: REASON".
    static Result<std::shared_ptr<QuicCredentials>> load(const std::string& certFile,
                                                         const std::string& keyFile);
    void replaceWith(const QuicCredentials& other) noexcept;

    struct Loaded;
    std::shared_ptr<const Loaded> current() const noexcept;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Loaded> loaded_;
};

// One server-side TLS session for a QUIC connection (the owner of the
// gnutls_session_t). `ref` tells ngtcp2's helper which connection it serves
// and must outlive the session.
class QuicTlsSession {
public:
    static Result<QuicTlsSession> create(const QuicCredentials& credentials,
                                         ngtcp2_crypto_conn_ref* ref) noexcept;
    QuicTlsSession() noexcept = default;
    QuicTlsSession(QuicTlsSession&& other) noexcept;
    QuicTlsSession& operator=(QuicTlsSession&& other) noexcept;
    QuicTlsSession(const QuicTlsSession&) = delete;
    QuicTlsSession& operator=(const QuicTlsSession&) = delete;
    ~QuicTlsSession();

    // The gnutls_session_t, for ngtcp2_conn_set_tls_native_handle.
    void* nativeHandle() const noexcept { return session_; }

private:
    void* session_ = nullptr;
    std::shared_ptr<const QuicCredentials::Loaded> credentials_;
};

} // namespace lumbra::http
