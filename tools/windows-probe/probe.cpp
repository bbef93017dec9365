// Uses each library of the Windows build once and says which work: threads,
// an Asio TCP socket and a TLS 1.3 handshake with ALPN on 127.0.0.1, an
// nghttp2 client session, an RE2 match, a YAML parse and zlib. Exit status 0
// when all do.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Counts failed checks and decides the exit status in main. A plain int is enough because check
// runs on the main thread only; the probes join their workers before calling it.
int failures = 0;

// A failure is counted rather than thrown, so the probes that follow still run.
void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    // Flushing each line keeps the results so far visible if a later probe crashes the process.
    std::fflush(stdout);
    if (!ok) {
        ++failures;
    }
}

tcp::endpoint loopback(unsigned short port) {
    return {asio::ip::make_address("127.0.0.1"), port};
}

void threads() {
    // Four threads add to the sum at the same time, so it must be atomic; 1 + 2 + 3 + 4 gives the
    // 10 checked after the joins.
    std::atomic<int> sum{0};
    std::vector<std::thread> workers;
    for (int i = 1; i <= 4; ++i) {
        workers.emplace_back([&sum, i] { sum += i; });
    }
    for (auto& t : workers) {
        t.join();
    }
    check(sum == 10 && std::thread::hardware_concurrency() > 0,
          "std::thread, " + std::to_string(std::thread::hardware_concurrency()) + " CPUs");
}

void plainTcp() {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is read back for the client. The acceptor
    // already listens here, so the client may connect before the accept below is started.
    tcp::acceptor acceptor(io, loopback(0));
    auto port = acceptor.local_endpoint().port();
    std::string reply(4, '\0');
    // The client uses blocking calls on its own thread and io_context while the server side runs
    // asynchronously on this one. Its reply may be read only after the join.
    std::thread client([port, &reply] {
        asio::io_context clientIo;
        tcp::socket s(clientIo);
        s.connect(loopback(port));
        asio::write(s, asio::buffer(std::string("ping")));
        asio::read(s, asio::buffer(reply));
    });
    tcp::socket peer(io);
    std::string got(4, '\0');
    // The accept has to be queued before io.run(), which returns once no work is left: after the
    // pong is written, or sooner on an error. The buffers and the peer socket live in this
    // function and so outlast the handlers.
    acceptor.async_accept(peer, [&](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        asio::async_read(peer, asio::buffer(got), [&](boost::system::error_code readEc, size_t) {
            if (!readEc) {
                asio::write(peer, asio::buffer(std::string("pong")));
            }
        });
    });
    io.run();
    client.join();
    check(got == "ping" && reply == "pong", "asio tcp on 127.0.0.1");
}

// A self-signed P-256 certificate made in memory.
void makeCertificate(EVP_PKEY*& key, X509*& cert) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid from now for 3600 seconds, which is ample for one handshake.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Using the subject as the issuer is what makes the certificate self-signed. The signature
    // covers all the fields set above, so signing has to come last.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
}

// Server side of ALPN: picks h2 if the client offers it. Without a match, NOACK lets the handshake
// go on with no protocol agreed, and the check in tls then reports the failure.
int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void*) {
    // ALPN lists put a length byte before each name. The array is static because the chosen name
    // may point into it after this function returns.
    static const unsigned char h2[] = {2, 'h', '2'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, h2, sizeof h2, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

void tls() {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    makeCertificate(key, cert);
    asio::ssl::context serverCtx(asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(serverCtx.native_handle(), cert);
    SSL_CTX_use_PrivateKey(serverCtx.native_handle(), key);
    // With 1.3 as the minimum, a completed handshake proves that TLS 1.3 was used.
    SSL_CTX_set_min_proto_version(serverCtx.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_alpn_select_cb(serverCtx.native_handle(), selectH2, nullptr);

    asio::io_context io;
    tcp::acceptor acceptor(io, loopback(0));
    auto port = acceptor.local_endpoint().port();
    std::string alpn;
    std::string cipher;
    std::thread client([&] {
        asio::io_context clientIo;
        asio::ssl::context clientCtx(asio::ssl::context::tls_client);
        // The certificate was made a moment ago and no authority vouches for it, so verification
        // would end the handshake.
        clientCtx.set_verify_mode(asio::ssl::verify_none);
        static const unsigned char protos[] = {2,   'h', '2', 8,   'h', 't',
                                               't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_alpn_protos(clientCtx.native_handle(), protos, sizeof protos);
        asio::ssl::stream<tcp::socket> s(clientIo, clientCtx);
        s.next_layer().connect(loopback(port));
        s.handshake(asio::ssl::stream_base::client);
        const unsigned char* p = nullptr;
        unsigned int n = 0;
        // The name is borrowed from the TLS session and is not null-terminated, so it is copied
        // with its length while the stream still exists.
        SSL_get0_alpn_selected(s.native_handle(), &p, &n);
        alpn.assign(reinterpret_cast<const char*>(p), n);
        cipher = SSL_get_cipher_name(s.native_handle());
        asio::write(s, asio::buffer(std::string("hello")));
    });
    asio::ssl::stream<tcp::socket> peer(io, serverCtx);
    acceptor.accept(peer.next_layer());
    peer.handshake(asio::ssl::stream_base::server);
    std::string got(5, '\0');
    asio::read(peer, asio::buffer(got));
    // alpn and cipher are written by the client thread, so they may be read only after this join.
    client.join();
    check(alpn == "h2" && got == "hello", "TLS 1.3 on 127.0.0.1, ALPN " + alpn + ", " + cipher +
                                              ", " + OpenSSL_version(OPENSSL_VERSION));
    // The server context holds its own references to the certificate and key, so these calls
    // release only the ones from makeCertificate.
    X509_free(cert);
    EVP_PKEY_free(key);
}

void http2() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session* session = nullptr;
    int rv = nghttp2_session_client_new(&session, callbacks, nullptr);
    // One entry takes 6 bytes after the 9-byte frame header, which makes the 15 counted below.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
    const uint8_t* data = nullptr;
    ssize_t total = 0;
    // Submitting only queues the frame; this loop draws out the bytes that would go to a socket.
    // It ends at 0, when nothing is left, or at a negative error code. Only the lengths matter, so
    // the data is dropped.
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) {
        total += n;
    }
    // The client preface (24 bytes) and a SETTINGS frame with one entry (15).
    check(rv == 0 && total == 39, "nghttp2 " + std::string(nghttp2_version(0)->version_str) +
                                      " client session, " + std::to_string(total) + " bytes");
    nghttp2_session_del(session);
    nghttp2_session_callbacks_del(callbacks);
}

void regex() {
    std::string number;
    // FullMatch must cover the whole name, and capturing into a string keeps the leading zeros of
    // 0042.
    bool matched = RE2::FullMatch("archive-0042.pak", R"(archive-(\d+)\.pak)", &number);
    // The two escaped bytes are the UTF-8 form of one capital letter outside ASCII, so this
    // matches only if RE2 handles Unicode classes.
    check(matched && number == "0042" && RE2::PartialMatch("\xc3\x84rger", "^\\p{Lu}"),
          "re2 match, with a Unicode class");
}

void yaml() {
    YAML::Node n = YAML::Load("listen:\n  - port: 8080\n    host: 127.0.0.1\nname: probe\n");
    check(n["listen"][0]["port"].as<int>() == 8080 && n["name"].as<std::string>() == "probe",
          "yaml-cpp parse");
}

void deflate() {
    std::string in(10000, 'a');
    // packedSize goes in as the room available and comes back as the bytes used. compressBound
    // gives the worst case, so the output always fits.
    uLongf packedSize = compressBound(static_cast<uLong>(in.size()));
    std::vector<Bytef> packed(packedSize);
    compress(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(in.data()),
             static_cast<uLong>(in.size()));
    std::string out(in.size(), '\0');
    uLongf outSize = static_cast<uLongf>(out.size());
    uncompress(reinterpret_cast<Bytef*>(out.data()), &outSize, packed.data(), packedSize);
    // Ten thousand equal bytes must shrink to under 100, which shows that the data was really
    // compressed and not just copied there and back.
    check(out == in && packedSize < 100, "zlib " + std::string(zlibVersion()));
}

} // namespace

int main() {
    auto start = std::chrono::steady_clock::now();
    // An exception on this thread skips the remaining probes but counts as a failure, so the
    // summary and the exit status still come out.
    try {
        threads();
        plainTcp();
        tls();
        http2();
        regex();
        yaml();
        deflate();
    } catch (const std::exception& e) {
        check(false, std::string("exception: ") + e.what());
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    // The type of count() differs between platforms, so the cast makes it match %lld.
    std::printf("%s in %lld ms\n", failures ? "FAILED" : "all ok", static_cast<long long>(ms));
    return failures ? 1 : 0;
}
