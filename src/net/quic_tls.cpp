/*
 * Loads a certificate, key and cipher priorities into one shared bundle and builds GnuTLS server
 * sessions for QUIC from it. load() fills the bundle completely before it is held as const;
 * create() takes the current bundle under the lock and keeps it in the session, so a later
 * replaceWith() changes only what new sessions get. A bundle is freed when its last holder, a
 * credentials object or a session, lets it go.
 */
#include "net/quic_tls.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <utility>

namespace lumbra::http {
namespace {

// TLS 1.3 only (QUIC requires it), the AEADs QUIC defines, no middlebox
// compatibility records.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

constexpr unsigned char kAlpnH3[] = {'h', '3'};

} // namespace

struct QuicCredentials::Loaded {
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_priority_t priority = nullptr;
    // Also runs when load() fails half-way, so either handle may still be null.
    ~Loaded() {
        if (priority != nullptr) {
            gnutls_priority_deinit(priority);
        }
        if (cred != nullptr) {
            gnutls_certificate_free_credentials(cred);
        }
    }
};

Result<std::shared_ptr<QuicCredentials>> QuicCredentials::load(const std::string& certFile,
                                                               const std::string& keyFile) {
    auto loaded = std::make_shared<Loaded>();
    if (gnutls_certificate_allocate_credentials(&loaded->cred) != GNUTLS_E_SUCCESS) {
        return makeError("quic: out of memory");
    }
    int rv = gnutls_certificate_set_x509_key_file(loaded->cred, certFile.c_str(), keyFile.c_str(),
                                                  GNUTLS_X509_FMT_PEM);
    if (rv < 0) {
        return makeError("quic: " + certFile + ": " + gnutls_strerror(rv));
    }
    if (gnutls_priority_init(&loaded->priority, kPriority, nullptr) != GNUTLS_E_SUCCESS) {
        return makeError("quic: no usable cipher suites");
    }
    auto c = std::make_shared<QuicCredentials>();
    c->loaded_ = std::move(loaded);
    return c;
}

void QuicCredentials::replaceWith(const QuicCredentials& other) noexcept {
    // Fetched before this object's lock is taken, so the two mutexes are never held together: two
    // objects replacing each other cannot deadlock, nor can an object given itself.
    auto next = other.current();
    std::lock_guard lock(mutex_);
    loaded_ = std::move(next);
}

std::shared_ptr<const QuicCredentials::Loaded> QuicCredentials::current() const noexcept {
    std::lock_guard lock(mutex_);
    return loaded_;
}

Result<QuicTlsSession> QuicTlsSession::create(const QuicCredentials& credentials,
                                              ngtcp2_crypto_conn_ref* ref) noexcept {
    QuicTlsSession s;
    // GnuTLS keeps only a pointer to the certificate credentials, so the session holds the bundle
    // for as long as it lives.
    s.credentials_ = credentials.current();
    if (!s.credentials_) {
        return makeError("quic: no certificate");
    }
    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET |
                                  GNUTLS_NO_END_OF_EARLY_DATA) != GNUTLS_E_SUCCESS) {
        return makeError("quic: out of memory");
    }
    // Owned by `s` from here on, so each error return below frees the session through the
    // destructor.
    s.session_ = session;
    if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0 ||
        gnutls_priority_set(session, s.credentials_->priority) != GNUTLS_E_SUCCESS ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, s.credentials_->cred) !=
            GNUTLS_E_SUCCESS) {
        return makeError("quic: session setup failed");
    }
    gnutls_datum_t alpn{const_cast<unsigned char*>(kAlpnH3), sizeof kAlpnH3};
    // With the mandatory flag, a client that offers protocols but not h3 fails the handshake
    // instead of going on without one.
    if (gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY) != GNUTLS_E_SUCCESS) {
        return makeError("quic: session setup failed");
    }
    // The helper's callbacks find the connection through this pointer, so it is set before the
    // session is handed out.
    gnutls_session_set_ptr(session, ref);
    return s;
}

QuicTlsSession::QuicTlsSession(QuicTlsSession&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      credentials_(std::move(other.credentials_)) {}

QuicTlsSession& QuicTlsSession::operator=(QuicTlsSession&& other) noexcept {
    if (this != &other) {
        // The old session goes first, while the credentials it points to are still held by
        // credentials_.
        if (session_ != nullptr) {
            gnutls_deinit(static_cast<gnutls_session_t>(session_));
        }
        session_ = std::exchange(other.session_, nullptr);
        credentials_ = std::move(other.credentials_);
    }
    return *this;
}

QuicTlsSession::~QuicTlsSession() {
    // The body runs before the members are destroyed, so the credentials outlive the session here
    // too.
    if (session_ != nullptr) {
        gnutls_deinit(static_cast<gnutls_session_t>(session_));
    }
}

} // namespace lumbra::http
