/*
 * Serialises an HTTP/1 response head into an OutBuffer, followed by whatever part of the body can
 * share its write. The calls build on each other in order: status line, then fields, then framing,
 * whose blank line closes the head, then leading body bytes. A field appended after the framing
 * would land in the body.
 */
#include "http1/http1_head.hpp"

#include "http/date_cache.hpp"
#include "http/header_tokens.hpp"
#include "http1/status_text.hpp"

#include <cstdint>
#include <span>

namespace lumbra::http {

void appendHttp1StatusLine(OutBuffer& out, int status) {
    out.append("HTTP/1.1 ");
    out.append(DecimalText(static_cast<std::uint64_t>(status)).view());
    out.push_back(' ');
    out.append(statusText(status));
    out.append("\r\n");
}

void appendHttp1Field(OutBuffer& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    // Line breaks and NULs in a value would split or end the head.
    char* dst = out.extend(value.size());
    // Each input byte yields exactly one output byte, so the room reserved from the value's size
    // is filled completely.
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        dst[i] = c == '\r' || c == '\n' || c == '\0' ? ' ' : c;
    }
    out.append("\r\n");
}

void appendHttp1Framing(OutBuffer& out, const ResponseHead& head, bool closing,
                        bool clientAtLeast11) {
    if (head.contentLength) {
        out.append("Content-Length: ");
        out.append(DecimalText(*head.contentLength).view());
        out.append("\r\n");
    }
    if (closing) {
        // A close already recorded in the head is not announced a second time.
        if (clientAtLeast11 && !head.connectionClose) {
            out.append("Connection: close\r\n");
        }
    } else if (!clientAtLeast11 && !head.connectionKeepAlive) {
        out.append("Connection: keep-alive\r\n");
    }
    if (!head.hasDate) {
        out.append("Date: ");
        out.append(httpDateNow());
        out.append("\r\n");
    }
    out.append("\r\n");
}

void appendLeadingBody(OutBuffer& out, BodyCursor& cursor, const Body& body,
                       std::size_t fileBudget) {
    for (;;) {
        const BodyCursor::Slice slice = cursor.peek(SIZE_MAX);
        if (slice.state == BodyCursor::State::Bytes) {
            out.append(slice.bytes);
        } else if (slice.state == BodyCursor::State::File && slice.length <= fileBudget) {
            // Remembers where the file bytes start so that the unused part of the reserved room
            // can be cut off again.
            const std::size_t at = out.size();
            char* room = out.extend(slice.length);
            auto got = body.file().pread(
                std::span<std::byte>(reinterpret_cast<std::byte*>(room), slice.length),
                slice.offset);
            // A failed read counts as zero bytes and so takes the short-file path below.
            const std::size_t read = got ? *got : 0;
            out.truncate(at + read);
            if (read < slice.length) {
                cursor.markShort(); // the file is shorter than it was
                return;
            }
            fileBudget -= slice.length;
        } else {
            // A file range over the remaining budget stays unconsumed, so the cursor still points
            // at it for the caller.
            return;
        }
        cursor.consume(slice.length);
    }
}

} // namespace lumbra::http
