/*
 * Judges an HTTP/2 request one field at a time and keeps only flags and two counters, never the
 * text. The session passes each decoded field to field(), asks headersDone() at the end of the
 * block, then reports DATA sizes to data() and asks ended() at END_STREAM. What field() records in
 * seen_ and contentLength_ is what the later calls decide on, so that order matters, and a record
 * needs reset() before it serves another request.
 */
#include "http2/http2_request_check.hpp"

#include <nghttp2/nghttp2.h>

#include <limits>

namespace lumbra::http {
namespace {

const std::uint8_t* bytes(std::string_view s) noexcept {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// True for an empty value too, which is how once() refuses empty as well as whitespace-only
// values.
bool blank(std::string_view v) noexcept {
    for (const char c : v) {
        if (c != ' ' && c != '\t') {
            return false;
        }
    }
    return true;
}

bool hasUpper(std::string_view name) noexcept {
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') {
            return true;
        }
    }
    return false;
}

// Only `a` is folded, so `lower` must already be in lower case.
bool equalsNoCase(std::string_view a, std::string_view lower) noexcept {
    if (a.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

// Digits only, at least one, no overflow; -1 otherwise.
std::int64_t parseLength(std::string_view v) noexcept {
    if (v.empty()) {
        return -1;
    }
    std::int64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') {
            return -1;
        }
        // Tests before multiplying, since signed overflow is undefined. With n at
        // 922337203685477580 a final 7 gives exactly the maximum and passes; a final 8 lowers the
        // bound to 922337203685477579 and is refused.
        if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
            return -1;
        }
        n = n * 10 + (c - '0');
    }
    return n;
}

} // namespace

// The flag is set only on success; callers turn false into Malformed.
bool Http2RequestCheck::once(std::uint16_t flag, std::string_view value) noexcept {
    if ((seen_ & flag) != 0 || blank(value)) {
        return false;
    }
    seen_ |= flag;
    return true;
}

Http2RequestCheck::Verdict Http2RequestCheck::field(std::string_view name, std::string_view value,
                                                    bool trailer) noexcept {
    const bool pseudo = !name.empty() && name[0] == ':';
    if (nghttp2_check_header_name(bytes(name), name.size()) == 0) {
        // An upper-case letter also fails the library's name check, so it is singled out here:
        // "Foo" is malformed, while "a b" is merely dropped.
        if (pseudo || hasUpper(name)) {
            return Verdict::Malformed;
        }
        // Even a dropped field ends the pseudo-header part: a ":path" after it is malformed.
        seen_ |= kRegularSeen;
        return Verdict::Drop;
    }
    if (pseudo) {
        if (trailer || (seen_ & kRegularSeen) != 0) {
            return Verdict::Malformed;
        }
        if (name == ":method") {
            if (nghttp2_check_method(bytes(value), value.size()) == 0 || !once(kMethod, value)) {
                return Verdict::Malformed;
            }
            if (value == "CONNECT") {
                seen_ |= kConnect;
            } else if (value == "OPTIONS") {
                seen_ |= kOptions;
            }
        } else if (name == ":path") {
            if (nghttp2_check_path(bytes(value), value.size()) == 0 || !once(kPath, value)) {
                return Verdict::Malformed;
            }
            // Indexing is safe because once() has refused an empty value. A path such as "x" sets
            // neither form flag, which headersDone() refuses under http(s).
            if (value[0] == '/') {
                seen_ |= kPathRegular;
            } else if (value == "*") {
                seen_ |= kPathAsterisk;
            }
        } else if (name == ":authority") {
            if (nghttp2_check_authority(bytes(value), value.size()) == 0 ||
                !once(kAuthority, value)) {
                return Verdict::Malformed;
            }
        } else if (name == ":scheme") {
            if (nghttp2_check_header_value_rfc9113(bytes(value), value.size()) == 0 ||
                !once(kScheme, value)) {
                return Verdict::Malformed;
            }
            if (equalsNoCase(value, "http") || equalsNoCase(value, "https")) {
                seen_ |= kSchemeHttp;
            }
        } else {
            return Verdict::Malformed; // :status, :protocol (not enabled), unknown
        }
        return Verdict::Keep;
    }
    seen_ |= kRegularSeen;
    if (name == "host") {
        if (nghttp2_check_authority(bytes(value), value.size()) == 0) {
            // kHost stays unset, so a valid Host may still follow; a second valid one is
            // malformed.
            return Verdict::Drop;
        }
        return once(kHost, value) ? Verdict::Keep : Verdict::Malformed;
    }
    if (nghttp2_check_header_value_rfc9113(bytes(value), value.size()) == 0) {
        return Verdict::Drop;
    }
    if (name == "content-length") {
        // -1 means no length so far, so a repeat is malformed even with the same number.
        if (contentLength_ != -1) {
            return Verdict::Malformed;
        }
        contentLength_ = parseLength(value);
        return contentLength_ == -1 ? Verdict::Malformed : Verdict::Keep;
    }
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
        name == "transfer-encoding" || name == "upgrade") {
        return Verdict::Malformed;
    }
    // The whole value is compared, ignoring case: "Trailers" passes, "trailers, gzip" does not.
    if (name == "te" && !equalsNoCase(value, "trailers")) {
        return Verdict::Malformed;
    }
    return Verdict::Keep;
}

bool Http2RequestCheck::headersDone() const noexcept {
    if ((seen_ & kConnect) != 0) {
        return (seen_ & kAuthority) != 0 && (seen_ & (kScheme | kPath)) == 0;
    }
    if ((seen_ & (kMethod | kScheme | kPath)) != (kMethod | kScheme | kPath)) {
        return false;
    }
    // With an http(s) scheme the path is origin-form, or "*" for OPTIONS.
    return (seen_ & kSchemeHttp) == 0 || (seen_ & kPathRegular) != 0 ||
           ((seen_ & kOptions) != 0 && (seen_ & kPathAsterisk) != 0);
}

// With a length of 10, DATA of 6 and then 5 bytes fails at the second call, as 11 exceeds 10.
bool Http2RequestCheck::data(std::uint64_t n) noexcept {
    received_ += n;
    return contentLength_ == -1 || received_ <= static_cast<std::uint64_t>(contentLength_);
}

// Also covers a request without DATA: a Content-Length of 5 fails against 0 received, while 0
// passes.
bool Http2RequestCheck::ended() const noexcept {
    return contentLength_ == -1 || received_ == static_cast<std::uint64_t>(contentLength_);
}

} // namespace lumbra::http
