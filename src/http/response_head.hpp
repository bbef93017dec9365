#pragma once

// What a response head says, decided once for both protocols. The handler
// sets a status and fields; this decides the status that goes out, whether
// a body is allowed and sent, the declared length and how many body bytes
// follow, whether the handler asked to close, and whether Date is added.
// HTTP/1 and HTTP/2 only serialise the decision.

#include "http/response_writer.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumbra::http {

struct ResponseHead {
    int status = 200;          // the handler's, or 500 when outside 100..999
    bool bodyAllowed = true;   // not 1xx, 204 or 304
    bool sendBody = true;      // allowed, and not the answer to HEAD
    bool lengthAllowed = true; // a Content-Length may be sent (not 1xx or 204)
    // A valid Content-Length among the handler's fields (the first one).
    std::optional<std::uint64_t> declaredLength;
    // The Content-Length that goes out: the declared one, else the length of
    // a body made only of known parts; none for a generated body.
    std::optional<std::uint64_t> contentLength;
    // Body bytes to send; none: until the parts end (a generated body of
    // unknown length, which HTTP/1 delimits by closing).
    std::optional<std::uint64_t> bodyLimit;
    bool hasDate = false;             // the handler set Date; else it is added
    bool connectionClose = false;     // "Connection: close" from the handler
    bool connectionKeepAlive = false; // "Connection: keep-alive" from the handler
};

// How one handler field is treated on the wire.
enum class FieldUse : std::uint8_t {
    Pass,       // sent as given
    Framing,    // Content-Length or Transfer-Encoding: the decision frames the body
    Connection, // Connection and its kin: HTTP/1 sends it, HTTP/2 may not
    Drop,       // not a valid field name
};

// Starts the decision for `status`: clamps it and sets what follows from it.
ResponseHead beginResponseHead(int status) noexcept;

// Notes one handler field (in order) and says how it goes on the wire. An
// invalid Content-Length is logged once here with the one text for it.
FieldUse noteResponseField(ResponseHead& head, std::string_view name,
                           std::string_view value) noexcept;

// Completes the decision once the body is known. `isHead`: the request was
// HEAD (the head is the one a GET would get, without the body).
void completeResponseHead(ResponseHead& head, const Body& body, bool isHead) noexcept;

// The whole decision at once, for a head whose fields are final.
ResponseHead decideResponseHead(int status, const Fields& fields, const Body& body,
                                bool isHead) noexcept;

} // namespace lumbra::http
