#pragma once

// The HTTP/1 serialisation of a response head: the status line and the
// handler's fields, then the framing fields the decision calls for, and the
// leading body bytes that travel in the same write as the head.

#include "http/body_cursor.hpp"
#include "http/response_head.hpp"
#include "http/response_writer.hpp"
#include "net/out_buffer.hpp"

#include <cstddef>
#include <string_view>

namespace lumbra::http {

// "HTTP/1.1 <status> <text>" and its line end.
void appendHttp1StatusLine(OutBuffer& out, int status);
// One field line. Line breaks and NULs in the value become spaces.
void appendHttp1Field(OutBuffer& out, std::string_view name, std::string_view value);

// Content-Length, Connection (close for an HTTP/1.1 client when `closing`,
// keep-alive for an HTTP/1.0 client otherwise), Date unless the handler set
// one, and the blank line.
void appendHttp1Framing(OutBuffer& out, const ResponseHead& head, bool closing,
                        bool clientAtLeast11);

// Copies the body's leading inline bytes, and file ranges while they fit in
// `fileBudget` bytes in all, behind the head, advancing `cursor`. A file
// that comes up short marks the cursor short.
void appendLeadingBody(OutBuffer& out, BodyCursor& cursor, const Body& body,
                       std::size_t fileBudget);

} // namespace lumbra::http
