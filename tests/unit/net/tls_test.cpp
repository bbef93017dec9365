// The HTTPS context (loading, versions, cipher order, ALPN) checked against
// OpenSSL clients in memory, and the TLS transport over a loopback socket.

#include "net/tls.hpp"
#include "net/tls_transport.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace lumbra::http {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using ClientCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

Cert makeCert(EVP_PKEY* key, const char* cn, EVP_PKEY* signer, X509* issuer, long serial) {
    Cert x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get_subject_name(issuer)
                                                    : X509_get_subject_name(x.get()));
    X509_sign(x.get(), signer, EVP_sha256());
    return x;
}

std::string pem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

std::string pem(EVP_PKEY* k, const char* password = nullptr) {
    BIO* b = BIO_new(BIO_s_mem());
    if (password != nullptr) {
        PEM_write_bio_PrivateKey(b, k, EVP_aes_128_cbc(),
                                 reinterpret_cast<const unsigned char*>(password),
                                 static_cast<int>(std::strlen(password)), nullptr, nullptr);
    } else {
        PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

// Keys and certificates made once for all tests: an EC (P-256) and an RSA
// leaf, and a CA that signed a second EC leaf.
struct Material {
    Pkey ecKey{EVP_EC_gen("P-256")};
    Pkey rsaKey{EVP_RSA_gen(2048)};
    Pkey caKey{EVP_EC_gen("P-256")};
    Pkey otherKey{EVP_EC_gen("P-256")};
    Cert ecCert = makeCert(ecKey.get(), "localhost", ecKey.get(), nullptr, 1);
    Cert rsaCert = makeCert(rsaKey.get(), "localhost", rsaKey.get(), nullptr, 2);
    Cert caCert = makeCert(caKey.get(), "Test CA", caKey.get(), nullptr, 3);
    Cert chainedLeaf = makeCert(otherKey.get(), "localhost", caKey.get(), caCert.get(), 4);
};

const Material& material() {
    static const Material m;
    return m;
}

class TlsFiles : public ::testing::Test {
protected:
    std::string write(const char* name, const std::string& data) { return dir_.write(name, data); }
    std::shared_ptr<TlsContext> load(const std::string& cert, const std::string& key) {
        auto ctx = loadTlsContext(cert, key);
        EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error().message);
        return ctx ? *ctx : nullptr;
    }
    test::TempDir dir_;
};

TEST_F(TlsFiles, LoadErrorsNameTheFileAndTheReason) {
    const auto& m = material();
    const std::string cert = write("cert.pem", pem(m.ecCert.get()));
    const std::string key = write("key.pem", pem(m.ecKey.get()));
    const std::string otherKey = write("other.pem", pem(m.otherKey.get()));
    const std::string text = write("text.pem", "just some text\n");
    const std::string corrupt =
        write("corrupt.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    const std::string encrypted = write("enc.pem", pem(m.ecKey.get(), "secret"));
    const std::string brokenKey =
        write("broken.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    const std::string missing = dir_.str() + "/missing.pem";

    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string message; // exact, or a prefix when `prefix`
        bool prefix = false;
    };
    const Case kCases[] = {
        {"missing certificate", missing, key, "open " + missing + ": no such file or directory"},
        {"missing key", cert, missing, "open " + missing + ": no such file or directory"},
        {"no PEM in certificate", text, key, "tls: " + text + ": no certificate found in PEM data"},
        {"broken certificate", corrupt, key, "tls: " + corrupt + ": bad certificate: ", true},
        {"no key in key file", cert, text, "tls: " + text + ": no private key found in PEM data"},
        {"key of another certificate", cert, otherKey,
         "tls: " + otherKey + ": private key does not match the certificate in " + cert},
        {"encrypted key", cert, encrypted,
         "tls: " + encrypted +
             ": private key is encrypted; keys with a pass phrase are not supported"},
        {"broken key", cert, brokenKey, "tls: " + brokenKey + ": bad private key: ", true},
        {"certificate given as key", cert, cert,
         "tls: " + cert + ": no private key found in PEM data"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto ctx = loadTlsContext(c.cert, c.key);
        ASSERT_FALSE(ctx);
        if (c.prefix) {
            EXPECT_EQ(ctx.error().message.substr(0, c.message.size()), c.message);
            EXPECT_GT(ctx.error().message.size(), c.message.size());
        } else {
            EXPECT_EQ(ctx.error().message, c.message);
        }
    }
    EXPECT_EQ(ERR_peek_error(), 0u); // nothing left behind for the next user
}

TEST_F(TlsFiles, LoadsChainAndCombinedFiles) {
    const auto& m = material();
    const std::string chain = write("chain.pem", pem(m.chainedLeaf.get()) + pem(m.caCert.get()));
    const std::string key = write("key.pem", pem(m.otherKey.get()));
    auto ctx = load(chain, key);
    ASSERT_TRUE(ctx);
    STACK_OF(X509)* extra = nullptr;
    ASSERT_EQ(SSL_CTX_get0_chain_certs(ctx->native(), &extra), 1);
    ASSERT_NE(extra, nullptr);
    ASSERT_EQ(sk_X509_num(extra), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(extra, 0), m.caCert.get()), 0);

    // Key and certificate in one file, given for both.
    const std::string both = write("both.pem", pem(m.ecKey.get()) + pem(m.ecCert.get()));
    EXPECT_TRUE(load(both, both));
}

TEST_F(TlsFiles, ContextVersionsAndCipherOrder) {
    const auto& m = material();
    auto ctx = load(write("c.pem", pem(m.rsaCert.get())), write("k.pem", pem(m.rsaKey.get())));
    ASSERT_TRUE(ctx);
    SSL_CTX* c = ctx->native();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(c), TLS1_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(c), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_security_level(c), 0);
    EXPECT_NE(SSL_CTX_get_options(c) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
    EXPECT_EQ(SSL_CTX_get_verify_mode(c), SSL_VERIFY_NONE);

    // The suites of the context, in order: TLS 1.3's three, then the table
    // (this build has no 3DES, which may be missing at the end).
    std::vector<std::uint16_t> tls13, older;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(c);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* ci = sk_SSL_CIPHER_value(list, i);
        auto id = SSL_CIPHER_get_protocol_id(ci);
        ((id >> 8) == 0x13 ? tls13 : older).push_back(id);
    }
    std::sort(tls13.begin(), tls13.end());
    EXPECT_EQ(tls13, (std::vector<std::uint16_t>{0x1301, 0x1302, 0x1303}));
    const std::vector<std::uint16_t> expected = {0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8,
                                                 0xC009, 0xC013, 0xC00A, 0xC014, 0x009C, 0x009D,
                                                 0x002F, 0x0035, 0xC012, 0x000A};
    ASSERT_GE(older.size(), 14u);
    ASSERT_LE(older.size(), expected.size());
    EXPECT_EQ(older,
              std::vector<std::uint16_t>(
                  expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(older.size())));
}

TEST(Http2Ciphers, PermittedAndForbiddenSuites) {
    // Forbidden: the table's CBC, RSA key exchange, 3DES suites, and others
    // from the forbidden list (static DH, anonymous, PSK without DHE, RC4).
    const std::uint16_t forbidden[] = {0xC009, 0xC013, 0xC00A, 0xC014, 0x009C, 0x009D,
                                       0x002F, 0x0035, 0xC012, 0x000A, 0x0005, 0x00A0,
                                       0x00A6, 0x00A8, 0x00AC, 0xC02D, 0xC031, 0xC09C,
                                       0xC0A8, 0xC027, 0xC028, 0x0033, 0x0000, 0xFFFF};
    const std::uint16_t permitted[] = {0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9,
                                       0xCCA8, 0x1301, 0x1302, 0x1303, 0x009E,
                                       0x009F, 0x00AA, 0xC09E, 0xC0AC, 0xCCAA};
    for (auto c : forbidden) {
        EXPECT_FALSE(http2CipherPermitted(c)) << std::hex << c;
    }
    for (auto c : permitted) {
        EXPECT_TRUE(http2CipherPermitted(c)) << std::hex << c;
    }
}

// A client/server handshake through a BIO pair.
struct Handshake {
    bool ok = false;
    std::string alpn;
    int version = 0;
    std::uint16_t cipher = 0;
    bool adequate = false;
};

struct ClientOptions {
    int version = 0; // 0: any
    std::string ciphers;
    std::string alpn; // wire format
};

std::string alpnWire(std::initializer_list<std::string_view> protos) {
    std::string w;
    for (auto p : protos) {
        w.push_back(static_cast<char>(p.size()));
        w.append(p);
    }
    return w;
}

Handshake handshake(const TlsContext& ctx, const ClientOptions& o) {
    ClientCtx cctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_security_level(cctx.get(), 0);
    if (o.version != 0) {
        SSL_CTX_set_min_proto_version(cctx.get(), o.version);
        SSL_CTX_set_max_proto_version(cctx.get(), o.version);
    } else {
        SSL_CTX_set_min_proto_version(cctx.get(), TLS1_VERSION);
    }
    if (!o.ciphers.empty()) {
        EXPECT_EQ(SSL_CTX_set_cipher_list(cctx.get(), o.ciphers.c_str()), 1);
    }
    Ssl client(SSL_new(cctx.get()));
    Ssl server(SSL_new(ctx.native()));
    if (!o.alpn.empty()) {
        SSL_set_alpn_protos(client.get(), reinterpret_cast<const unsigned char*>(o.alpn.data()),
                            static_cast<unsigned>(o.alpn.size()));
    }
    BIO* cb = nullptr;
    BIO* sb = nullptr;
    BIO_new_bio_pair(&cb, 0, &sb, 0);
    SSL_set_bio(client.get(), cb, cb);
    SSL_set_bio(server.get(), sb, sb);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    Handshake h;
    for (int i = 0; i < 50; ++i) {
        int c = SSL_do_handshake(client.get());
        int s = SSL_do_handshake(server.get());
        if (c == 1 && s == 1) {
            h.ok = true;
            break;
        }
        if ((c <= 0 && SSL_get_error(client.get(), c) == SSL_ERROR_SSL) ||
            (s <= 0 && SSL_get_error(server.get(), s) == SSL_ERROR_SSL)) {
            break;
        }
    }
    ERR_clear_error();
    if (h.ok) {
        const unsigned char* p = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(server.get(), &p, &len);
        h.alpn.assign(reinterpret_cast<const char*>(p), len);
        h.version = SSL_version(server.get());
        h.cipher = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(server.get()));
        h.adequate = http2SecurityAdequate(server.get());
    }
    return h;
}

TEST_F(TlsFiles, VersionsCiphersAndAlpnAgainstClients) {
    const auto& m = material();
    auto ec = load(write("ec.pem", pem(m.ecCert.get())), write("eck.pem", pem(m.ecKey.get())));
    auto rsa = load(write("rsa.pem", pem(m.rsaCert.get())), write("rsak.pem", pem(m.rsaKey.get())));
    ASSERT_TRUE(ec && rsa);
    const std::string both = alpnWire({"h2", "http/1.1"});
    struct Case {
        const char* name;
        const TlsContext* ctx;
        ClientOptions client;
        std::string alpn;
        int version;
        std::uint16_t cipher; // 0: any
        bool adequate;
    };
    const Case kCases[] = {
        {"TLS 1.3 gets h2",
         ec.get(),
         {TLS1_3_VERSION, "", both},
         "h2",
         TLS1_3_VERSION,
         0x1301,
         true},
        {"TLS 1.2 AEAD gets h2",
         ec.get(),
         {TLS1_2_VERSION, "", both},
         "h2",
         TLS1_2_VERSION,
         0xC02B,
         true},
        {"server order, not the client's",
         rsa.get(),
         {TLS1_2_VERSION, "AES256-SHA:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
          both},
         "h2",
         TLS1_2_VERSION,
         0xC02F,
         true},
        {"server prefers h2 over the client's order",
         ec.get(),
         {TLS1_2_VERSION, "", alpnWire({"http/1.1", "h2"})},
         "h2",
         TLS1_2_VERSION,
         0xC02B,
         true},
        {"CBC suite: no h2",
         ec.get(),
         {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", both},
         "http/1.1",
         TLS1_2_VERSION,
         0xC009,
         false},
        {"RSA key exchange GCM: no h2",
         rsa.get(),
         {TLS1_2_VERSION, "AES128-GCM-SHA256", both},
         "http/1.1",
         TLS1_2_VERSION,
         0x009C,
         false},
        {"RSA suites in server order",
         rsa.get(),
         {TLS1_2_VERSION, "AES256-SHA:AES128-SHA:AES256-GCM-SHA384", both},
         "http/1.1",
         TLS1_2_VERSION,
         0x009D,
         false},
        {"TLS 1.1: no h2",
         ec.get(),
         {TLS1_1_VERSION, "", both},
         "http/1.1",
         TLS1_1_VERSION,
         0xC009,
         false},
        {"TLS 1.0 with RSA",
         rsa.get(),
         {TLS1_VERSION, "", both},
         "http/1.1",
         TLS1_VERSION,
         0xC013,
         false},
        {"only h2 offered on TLS 1.1",
         ec.get(),
         {TLS1_1_VERSION, "", alpnWire({"h2"})},
         "",
         TLS1_1_VERSION,
         0,
         false},
        {"no ALPN", ec.get(), {TLS1_3_VERSION, "", ""}, "", TLS1_3_VERSION, 0, true},
        {"unknown protocols only",
         ec.get(),
         {TLS1_3_VERSION, "", alpnWire({"spdy/3", "x"})},
         "",
         TLS1_3_VERSION,
         0,
         true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Handshake h = handshake(*c.ctx, c.client);
        ASSERT_TRUE(h.ok);
        EXPECT_EQ(h.alpn, c.alpn);
        EXPECT_EQ(h.version, c.version);
        if (c.cipher != 0) {
            EXPECT_EQ(h.cipher, c.cipher) << std::hex << h.cipher;
        }
        EXPECT_EQ(h.adequate, c.adequate);
    }
}

// The transport over a real loopback connection, the client a blocking
// OpenSSL connection on a thread of its own.
class TlsTransportTest : public TlsFiles {
protected:
    void SetUp() override {
        const auto& m = material();
        ctx_ = load(write("c.pem", pem(m.ecCert.get())), write("k.pem", pem(m.ecKey.get())));
        ASSERT_TRUE(ctx_);
        using boost::asio::ip::tcp;
        tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        client_ = std::make_unique<tcp::socket>(io_);
        client_->connect(acceptor.local_endpoint());
        tcp::socket accepted(io_);
        acceptor.accept(accepted);
        // A small send buffer makes the server's writes block early.
        int small = 16384;
        ::setsockopt(accepted.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        std::string reason;
        server_ = TlsTransport::create(std::move(accepted), *ctx_, reason);
        ASSERT_TRUE(server_) << reason;

        cctx_.reset(SSL_CTX_new(TLS_client_method()));
        clientSsl_.reset(SSL_new(cctx_.get()));
        SSL_set_fd(clientSsl_.get(), client_->native_handle());
        const std::string alpn = alpnWire({"h2", "http/1.1"});
        SSL_set_alpn_protos(clientSsl_.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
    }

    // Waits (bounded) until the socket is ready for what `s` asks.
    void waitFor(IoStatus s) {
        pollfd p{server_->socket().native_handle(),
                 static_cast<short>(s == IoStatus::WantRead ? POLLIN : POLLOUT), 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
    }

    void serverHandshake() {
        std::string reason;
        for (int i = 0; i < 100; ++i) {
            IoResult r = server_->handshake(reason);
            if (r.status == IoStatus::Ok) {
                return;
            }
            ASSERT_TRUE(r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite)
                << reason;
            waitFor(r.status);
        }
        FAIL() << "handshake did not finish";
    }

    boost::asio::io_context io_;
    std::shared_ptr<TlsContext> ctx_;
    std::unique_ptr<boost::asio::ip::tcp::socket> client_;
    std::unique_ptr<TlsTransport> server_;
    ClientCtx cctx_;
    Ssl clientSsl_;
};

TEST_F(TlsTransportTest, WritesSurviveBlockingAndEndWithCloseNotify) {
    std::atomic<bool> startReading{false};
    std::string received;
    int finalRead = 0;
    int finalError = 0;
    std::thread client([&] {
        if (SSL_connect(clientSsl_.get()) != 1) {
            return;
        }
        for (int i = 0; i < 10000 && !startReading; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        char buf[16384];
        for (;;) {
            int n = SSL_read(clientSsl_.get(), buf, sizeof buf);
            if (n <= 0) {
                finalRead = n;
                finalError = SSL_get_error(clientSsl_.get(), n);
                break;
            }
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    serverHandshake();
    EXPECT_EQ(server_->alpn(), "h2");

    // Many small pieces and a large one: the data the client must see.
    std::string expected;
    std::vector<std::string> pieces;
    for (int i = 0; i < 40; ++i) {
        pieces.push_back("piece " + std::to_string(i) + ";");
    }
    std::string large(2 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 131 % 251);
    }
    pieces.push_back(large);
    pieces.push_back("tail");
    for (const auto& p : pieces) {
        expected += p;
    }

    // Offer the rest again after every partial write, as a connection would.
    std::size_t sent = 0;
    bool blocked = false;
    for (int i = 0; i < 100000 && sent < expected.size(); ++i) {
        std::vector<iovec> iov;
        std::size_t skip = sent;
        for (auto& p : pieces) {
            if (skip >= p.size()) {
                skip -= p.size();
                continue;
            }
            iov.push_back({p.data() + skip, p.size() - skip});
            skip = 0;
        }
        IoResult r = server_->writev(iov, false);
        if (r.status == IoStatus::Ok) {
            sent += r.bytes;
            continue;
        }
        ASSERT_EQ(r.status, IoStatus::WantWrite);
        blocked = true;
        startReading = true;
        waitFor(IoStatus::WantWrite);
    }
    EXPECT_TRUE(blocked); // the retry path was taken
    EXPECT_EQ(sent, expected.size());
    // close_notify is best effort: it fits once the socket has room again.
    waitFor(IoStatus::WantWrite);
    server_->close();
    startReading = true;
    client.join();
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(finalRead, 0);
    EXPECT_EQ(finalError, SSL_ERROR_ZERO_RETURN); // a clean close_notify
}

TEST_F(TlsTransportTest, ReadsAndReportsEndOfStream) {
    std::thread client([&] {
        if (SSL_connect(clientSsl_.get()) != 1) {
            return;
        }
        const char msg[] = "hello over tls";
        SSL_write(clientSsl_.get(), msg, sizeof msg - 1);
        SSL_shutdown(clientSsl_.get());
    });
    serverHandshake();
    std::string got;
    IoStatus last = IoStatus::Ok;
    for (int i = 0; i < 1000; ++i) {
        std::byte buf[4];
        IoResult r = server_->read(buf);
        if (r.status == IoStatus::Ok) {
            got.append(reinterpret_cast<const char*>(buf), r.bytes);
            continue;
        }
        if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) {
            waitFor(r.status);
            continue;
        }
        last = r.status;
        break;
    }
    client.join();
    EXPECT_EQ(got, "hello over tls");
    EXPECT_EQ(last, IoStatus::Eof);
    EXPECT_FALSE(server_->canSendFile());
}

TEST_F(TlsTransportTest, FailedHandshakeGivesAReason) {
    std::thread client([&] {
        const char notTls[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        ::send(client_->native_handle(), notTls, sizeof notTls - 1, 0);
    });
    client.join();
    std::string reason;
    IoResult r{IoStatus::WantRead};
    for (int i = 0; i < 100 && (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite);
         ++i) {
        r = server_->handshake(reason);
        if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) {
            waitFor(r.status);
        }
    }
    EXPECT_EQ(r.status, IoStatus::Error);
    EXPECT_EQ(reason, "http request");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

} // namespace
} // namespace lumbra::http
