#include "net/tls.hpp"

#include "common/file_handle.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

namespace lumbra::http {
namespace {

// TLS 1.0 to 1.2 as IANA codes, most preferred first (suites this OpenSSL
// build lacks are left out of the context): ECDHE with AES-GCM and
// ChaCha20-Poly1305, ECDHE with AES-CBC-SHA, RSA key exchange with AES-GCM
// and AES-CBC-SHA, and last the two 3DES suites (absent from most builds).
constexpr std::array<std::uint16_t, 16> kCipherPreference = {
    0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC009, 0xC013,
    0xC00A, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035, 0xC012, 0x000A,
};

constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

constexpr const char* kGroups = "X25519:P-256:P-384:P-521";

// Suites that HTTP/2 may use: AEAD ciphers with an ephemeral (EC)DHE key
// exchange and real authentication, plus the TLS 1.3 suites. Everything
// else (static RSA or DH, anonymous, PSK without DHE, CBC, stream ciphers)
// is forbidden. Sorted for binary search.
constexpr std::uint16_t kHttp2Permitted[] = {
    0x009E, 0x009F,                         // DHE_RSA AES-GCM
    0x00A2, 0x00A3,                         // DHE_DSS AES-GCM
    0x00AA, 0x00AB,                         // DHE_PSK AES-GCM
    0x1301, 0x1302, 0x1303, 0x1304, 0x1305, // TLS 1.3
    0xC02B, 0xC02C,                         // ECDHE_ECDSA AES-GCM
    0xC02F, 0xC030,                         // ECDHE_RSA AES-GCM
    0xC052, 0xC053,                         // DHE_RSA ARIA-GCM
    0xC056, 0xC057,                         // DHE_DSS ARIA-GCM
    0xC05C, 0xC05D,                         // ECDHE_ECDSA ARIA-GCM
    0xC060, 0xC061,                         // ECDHE_RSA ARIA-GCM
    0xC06C, 0xC06D,                         // DHE_PSK ARIA-GCM
    0xC07C, 0xC07D,                         // DHE_RSA CAMELLIA-GCM
    0xC080, 0xC081,                         // DHE_DSS CAMELLIA-GCM
    0xC086, 0xC087,                         // ECDHE_ECDSA CAMELLIA-GCM
    0xC08A, 0xC08B,                         // ECDHE_RSA CAMELLIA-GCM
    0xC090, 0xC091,                         // DHE_PSK CAMELLIA-GCM
    0xC09E, 0xC09F,                         // DHE_RSA AES-CCM
    0xC0A2, 0xC0A3,                         // DHE_RSA AES-CCM-8
    0xC0A6, 0xC0A7,                         // DHE_PSK AES-CCM
    0xC0AA, 0xC0AB,                         // DHE_PSK AES-CCM-8
    0xC0AC, 0xC0AD, 0xC0AE, 0xC0AF,         // ECDHE_ECDSA AES-CCM, AES-CCM-8
    0xCCA8, 0xCCA9, 0xCCAA,                 // (EC)DHE ChaCha20-Poly1305
    0xCCAC, 0xCCAD,                         // (EC)DHE_PSK ChaCha20-Poly1305
    0xD001, 0xD002, 0xD003, 0xD005,         // ECDHE_PSK AES-GCM, AES-CCM
};

static_assert(std::is_sorted(std::begin(kHttp2Permitted), std::end(kHttp2Permitted)));

constexpr std::string_view kAlpnH2 = "h2";
constexpr std::string_view kAlpnHttp11 = "http/1.1";

// The client's ALPN list holds `proto` (length-prefixed entries).
bool alpnOffered(const unsigned char* in, unsigned int inlen, std::string_view proto,
                 const unsigned char** out) noexcept {
    unsigned int i = 0;
    while (i < inlen) {
        unsigned int len = in[i];
        if (len == 0 || i + 1 + len > inlen) {
            return false;
        }
        std::string_view p(reinterpret_cast<const char*>(in + i + 1), len);
        if (p == proto) {
            *out = in + i + 1;
            return true;
        }
        i += 1 + len;
    }
    return false;
}

int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* /*arg*/) {
    // The cipher is already chosen when ALPN is decided, so h2 can be held
    // back from connections that HTTP/2 would have to refuse.
    bool h2 = SSL_version(ssl) >= TLS1_2_VERSION;
    if (const SSL_CIPHER* c = SSL_get_pending_cipher(ssl); h2 && c != nullptr) {
        h2 = http2CipherPermitted(SSL_CIPHER_get_protocol_id(c));
    }
    if (h2 && alpnOffered(in, inlen, kAlpnH2, out)) {
        *outlen = static_cast<unsigned char>(kAlpnH2.size());
        return SSL_TLSEXT_ERR_OK;
    }
    if (alpnOffered(in, inlen, kAlpnHttp11, out)) {
        *outlen = static_cast<unsigned char>(kAlpnHttp11.size());
        return SSL_TLSEXT_ERR_OK;
    }
    // Nothing we speak was offered: go on without ALPN (HTTP/1.1).
    return SSL_TLSEXT_ERR_NOACK;
}

// Never prompt for a pass phrase: an encrypted key is a load error.
int noPassword(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) {
    return -1;
}

struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Wipes key material read from disk once it has been parsed.
struct SecretText {
    std::string text;
    ~SecretText() {
        if (!text.empty()) {
            OPENSSL_cleanse(text.data(), text.size());
        }
    }
};

BioPtr memoryBio(const std::string& data) {
    return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// True when `pem` holds a block whose label ends with `suffix`
// ("PRIVATE KEY" also matches "EC PRIVATE KEY" and "ENCRYPTED PRIVATE KEY").
bool hasPemBlock(std::string_view pem, std::string_view suffix, std::string_view* label = nullptr) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    for (std::size_t at = pem.find(kBegin); at != std::string_view::npos;
         at = pem.find(kBegin, at + 1)) {
        std::size_t start = at + kBegin.size();
        std::size_t end = pem.find("-----", start);
        if (end == std::string_view::npos) {
            return false;
        }
        std::string_view l = pem.substr(start, end - start);
        if (l.size() >= suffix.size() && l.substr(l.size() - suffix.size()) == suffix) {
            if (label != nullptr) {
                *label = l;
            }
            return true;
        }
    }
    return false;
}

// True when the last PEM read stopped only because no further object exists.
bool atPemEnd() noexcept {
    unsigned long e = ERR_peek_last_error();
    return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

Result<void> useCertificateChain(SSL_CTX* ctx, const std::string& certFile) {
    auto pem = readWholeFile(certFile);
    if (!pem) {
        return std::move(pem).error();
    }
    if (pem->size() > static_cast<std::size_t>(INT32_MAX)) {
        return makeError("tls: " + certFile + ": file too large");
    }
    BioPtr bio = memoryBio(*pem);
    if (!bio) {
        return makeError("tls: " + certFile + ": " + tlsErrorReason("out of memory"));
    }
    ERR_clear_error();
    X509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassword, nullptr));
    if (!leaf) {
        if (atPemEnd()) {
            ERR_clear_error();
            return makeError("tls: " + certFile + ": no certificate found in PEM data");
        }
        return makeError("tls: " + certFile + ": bad certificate: " + tlsErrorReason("unknown"));
    }
    if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
        return makeError("tls: " + certFile + ": " + tlsErrorReason("certificate rejected"));
    }
    if (SSL_CTX_clear_chain_certs(ctx) != 1) {
        return makeError("tls: " + certFile + ": " + tlsErrorReason("chain rejected"));
    }
    for (int i = 0; i < 100; ++i) {
        X509Ptr ca(PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr));
        if (!ca) {
            if (!atPemEnd()) {
                return makeError("tls: " + certFile +
                                 ": bad chain certificate: " + tlsErrorReason("unknown"));
            }
            ERR_clear_error();
            return {};
        }
        // add0 takes ownership only on success.
        if (SSL_CTX_add0_chain_cert(ctx, ca.get()) != 1) {
            return makeError("tls: " + certFile + ": " + tlsErrorReason("chain rejected"));
        }
        static_cast<void>(ca.release());
    }
    return makeError("tls: " + certFile + ": too many certificates in chain");
}

Result<void> usePrivateKey(SSL_CTX* ctx, const std::string& keyFile, const std::string& certFile) {
    auto data = readWholeFile(keyFile);
    if (!data) {
        return std::move(data).error();
    }
    SecretText pem{std::move(*data)};
    if (pem.text.size() > static_cast<std::size_t>(INT32_MAX)) {
        return makeError("tls: " + keyFile + ": file too large");
    }
    BioPtr bio = memoryBio(pem.text);
    if (!bio) {
        return makeError("tls: " + keyFile + ": " + tlsErrorReason("out of memory"));
    }
    std::string_view label;
    if (!hasPemBlock(pem.text, "PRIVATE KEY", &label)) {
        return makeError("tls: " + keyFile + ": no private key found in PEM data");
    }
    if (label.starts_with("ENCRYPTED") ||
        pem.text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
        return makeError("tls: " + keyFile +
                         ": private key is encrypted; keys with a pass phrase are not supported");
    }
    ERR_clear_error();
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
    if (!key) {
        return makeError("tls: " + keyFile + ": bad private key: " + tlsErrorReason("unknown"));
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        ERR_clear_error();
        return makeError("tls: " + keyFile + ": private key does not match the certificate in " +
                         certFile);
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        return makeError("tls: " + keyFile + ": private key does not match the certificate in " +
                         certFile);
    }
    return {};
}

// Turns the preference table into OpenSSL's names, skipping suites this
// build does not have.
Result<std::string> cipherList(SSL_CTX* ctx) {
    SslPtr probe(SSL_new(ctx));
    if (!probe) {
        return makeError("tls: " + tlsErrorReason("cannot create a connection"));
    }
    std::string names;
    for (std::uint16_t code : kCipherPreference) {
        const unsigned char id[2] = {static_cast<unsigned char>(code >> 8),
                                     static_cast<unsigned char>(code & 0xFF)};
        const SSL_CIPHER* c = SSL_CIPHER_find(probe.get(), id);
        if (c == nullptr) {
            continue;
        }
        if (!names.empty()) {
            names.push_back(':');
        }
        names.append(SSL_CIPHER_get_name(c));
    }
    ERR_clear_error();
    return names;
}

} // namespace

TlsContext::~TlsContext() {
    SSL_CTX_free(ctx_);
}

ssl_ctx_st* TlsContext::native() const noexcept {
    std::lock_guard lock(mutex_);
    return ctx_;
}

ssl_st* TlsContext::newConnection() const noexcept {
    // Under the lock: SSL_new takes its reference on the context before a
    // replacement could free it.
    std::lock_guard lock(mutex_);
    return SSL_new(ctx_);
}

void TlsContext::replaceWith(TlsContext& fresh) noexcept {
    if (&fresh == this) {
        return;
    }
    std::scoped_lock lock(mutex_, fresh.mutex_);
    std::swap(ctx_, fresh.ctx_);
}

bool http2CipherPermitted(std::uint16_t ianaCode) noexcept {
    return std::binary_search(std::begin(kHttp2Permitted), std::end(kHttp2Permitted), ianaCode);
}

bool http2SecurityAdequate(const ssl_st* ssl) noexcept {
    if (SSL_version(ssl) < TLS1_2_VERSION) {
        return false;
    }
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
    return c != nullptr && http2CipherPermitted(SSL_CIPHER_get_protocol_id(c));
}

std::string tlsErrorReason(std::string_view fallback) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) {
        return std::string(fallback);
    }
    if (const char* r = ERR_reason_error_string(e); r != nullptr) {
        return r;
    }
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

Result<std::shared_ptr<TlsContext>> loadTlsContext(const std::string& certFile,
                                                   const std::string& keyFile) {
    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (raw == nullptr) {
        return makeError("tls: " + tlsErrorReason("cannot create a context"));
    }
    auto ctx = std::make_shared<TlsContext>(raw);

    // TLS 1.0 and 1.1 sign the key exchange with MD5+SHA-1 and SHA-1, which
    // every higher security level refuses; level 0 is the only one under
    // which those versions still work. Our own cipher list and group list
    // keep the weak parts the level would otherwise admit out of reach.
    SSL_CTX_set_security_level(raw, 0);
    if (SSL_CTX_set_min_proto_version(raw, TLS1_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1) {
        return makeError("tls: " + tlsErrorReason("cannot set protocol versions"));
    }
    SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    // One read takes in every record that has arrived, not a header and
    // then a body per record.
    SSL_CTX_set_read_ahead(raw, 1);
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_default_passwd_cb(raw, noPassword);

    auto names = cipherList(raw);
    if (!names) {
        return std::move(names).error();
    }
    if (names->empty() || SSL_CTX_set_cipher_list(raw, names->c_str()) != 1) {
        return makeError("tls: no usable cipher suite: " + tlsErrorReason("none available"));
    }
    if (SSL_CTX_set_ciphersuites(raw, kTls13Suites) != 1) {
        return makeError("tls: TLS 1.3 suites: " + tlsErrorReason("none available"));
    }
    if (SSL_CTX_set1_groups_list(raw, kGroups) != 1) {
        return makeError("tls: key exchange groups: " + tlsErrorReason("none available"));
    }
    static const unsigned char kSessionContext[] = "lumbra";
    SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_alpn_select_cb(raw, selectAlpn, nullptr);

    if (auto r = useCertificateChain(raw, certFile); !r) {
        return std::move(r).error();
    }
    if (auto r = usePrivateKey(raw, keyFile, certFile); !r) {
        return std::move(r).error();
    }
    ERR_clear_error();
    return ctx;
}

} // namespace lumbra::http
