/*
 * Copies the version text out of OpenSSL and nghttp2, with a fixed text in its place when a
 * library returns a null pointer.
 */
#include "server/library_versions.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>

namespace lumbra::http {

std::string openSslVersion() {
    const char* v = OpenSSL_version(OPENSSL_VERSION);
    return v != nullptr ? v : "OpenSSL (unknown)";
}

std::string nghttp2Version() {
    const nghttp2_info* info = nghttp2_version(0);
    return info != nullptr && info->version_str != nullptr ? info->version_str : "unknown";
}

} // namespace lumbra::http
