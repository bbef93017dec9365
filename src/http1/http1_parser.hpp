#pragma once

// The HTTP/1.x request head: request line and header fields, parsed in place
// from the connection's read buffer. Field names and values are views into
// that buffer; only the percent-decoded path may need storage of its own
// (kept in the head and reused). Malformed heads are refused with the status
// the server answers (400, 431, 501, 505) and a short reason.

#include "http/request.hpp"
#include "http/url.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra::http {

// The request line and header fields together, blank line included, may take
// at most this many bytes.
inline constexpr std::size_t kMaxRequestHead = (std::size_t{1} << 20) + 4096;

enum class RequestBodyKind : std::uint8_t { None, Length, Chunked };

struct RequestHead {
    std::string_view method;
    std::string_view target; // as sent
    std::string_view proto;  // "HTTP/1.1" as sent
    int protoMajor = 1;
    int protoMinor = 1;
    std::vector<HeaderField> fields;

    url::TargetForm form = url::TargetForm::Origin;
    std::string_view path; // percent-decoded
    std::string_view rawQuery;
    std::string_view host; // absolute-form authority, else the Host field

    RequestBodyKind bodyKind = RequestBodyKind::None;
    std::uint64_t contentLength = 0;
    bool connectionClose = false;     // "Connection: close"
    bool connectionKeepAlive = false; // "Connection: keep-alive"
    bool expectContinue = false;      // "Expect: 100-continue"

    std::string pathStorage; // decoded path when it differs from the raw one
};

// The request the router sees for a parsed head: views into the head (and
// its path storage), which must outlive it. `peer` is the client's address.
Request requestOf(const RequestHead& head, std::string_view peer) noexcept;

enum class ParseStatus : std::uint8_t { Complete, Incomplete, Invalid };

struct ParseResult {
    ParseStatus status = ParseStatus::Incomplete;
    // Complete: bytes of the head, blank line and any empty lines before the
    // request line included. Incomplete: empty lines before the request line
    // that the caller must drop before calling again. Invalid: 0.
    std::size_t consumed = 0;
    int errorStatus = 0;     // Invalid: 400, 431, 501 or 505
    std::string_view reason; // Invalid: a short text for the reply body
};

class RequestParser {
public:
    // Parses the head at the start of `buf`. Calls that return Incomplete
    // remember how far they searched, so feeding a slowly growing buffer stays
    // linear; the caller must pass the same bytes again (after dropping
    // `consumed`) plus whatever arrived. The buffer must be able to hold
    // kMaxRequestHead + 1 bytes for oversized heads to be told apart.
    ParseResult parse(std::string_view buf, RequestHead& head);

    // Forgets the search position (a new head starts).
    void reset() noexcept { scanned_ = 0; }

private:
    std::size_t scanned_ = 0;
};

} // namespace lumbra::http
