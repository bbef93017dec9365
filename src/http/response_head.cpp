/*
 * Works out how a response is framed from its status, header fields and body. One ResponseHead is
 * carried through three steps: the status sets what is permitted, each field is classified and may
 * leave a flag or a declared length, and completion turns these into the length to send and the
 * body limit. Completion must come last because it reads what the fields left behind;
 * decideResponseHead runs all three in order.
 */
#include "http/response_head.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/header_tokens.hpp"

#include <string>

namespace lumbra::http {
namespace {

void logInvalidLength(std::string_view value) noexcept {
    try {
        std::string msg = "invalid Content-Length \"";
        msg.append(value).append("\" set by the handler; dropped");
        log::line(msg);
    } catch (...) {
        // Out of memory: the line is lost, the response goes on.
    }
}

} // namespace

ResponseHead beginResponseHead(int status) noexcept {
    ResponseHead h;
    // A status outside 100 to 999 becomes 500, and the flags below follow the replaced value: 99
    // is treated as a 500 with a body.
    h.status = status < 100 || status > 999 ? 500 : status;
    h.bodyAllowed = h.status >= 200 && h.status != 204 && h.status != 304;
    h.sendBody = h.bodyAllowed;
    // Differs from bodyAllowed only for 304, which has no body but may still state a length.
    h.lengthAllowed = h.status >= 200 && h.status != 204;
    return h;
}

FieldUse noteResponseField(ResponseHead& head, std::string_view name,
                           std::string_view value) noexcept {
    if (!isToken(name)) {
        return FieldUse::Drop;
    }
    // Most fields are none of these: the length alone tells, without a
    // comparison, for nearly all of them.
    switch (name.size()) {
    case 2:
        return text::equalsIgnoreCase(name, "TE") ? FieldUse::Connection : FieldUse::Pass;
    case 4:
        head.hasDate = head.hasDate || text::equalsIgnoreCase(name, "Date");
        return FieldUse::Pass;
    case 7:
        return text::equalsIgnoreCase(name, "Upgrade") ? FieldUse::Connection : FieldUse::Pass;
    case 10:
        if (text::equalsIgnoreCase(name, "Connection")) {
            head.connectionClose = head.connectionClose || listHasToken(value, "close");
            head.connectionKeepAlive =
                head.connectionKeepAlive || listHasToken(value, "keep-alive");
            return FieldUse::Connection;
        }
        return text::equalsIgnoreCase(name, "Keep-Alive") ? FieldUse::Connection : FieldUse::Pass;
    case 14:
        if (text::equalsIgnoreCase(name, "Content-Length")) {
            std::uint64_t n = 0;
            // The first valid length wins: "5" followed by "7" leaves 5. An invalid value is
            // logged and does not block a later valid one.
            if (!parseDecimalLength(value, n)) {
                logInvalidLength(value);
            } else if (!head.declaredLength) {
                head.declaredLength = n;
            }
            return FieldUse::Framing;
        }
        return FieldUse::Pass;
    case 16:
        return text::equalsIgnoreCase(name, "Proxy-Connection") ? FieldUse::Connection
                                                                : FieldUse::Pass;
    case 17:
        // Responses are framed by length or by closing.
        return text::equalsIgnoreCase(name, "Transfer-Encoding") ? FieldUse::Framing
                                                                 : FieldUse::Pass;
    default:
        return FieldUse::Pass;
    }
}

void completeResponseHead(ResponseHead& head, const Body& body, bool isHead) noexcept {
    head.sendBody = head.bodyAllowed && !isHead;
    // Clearing both lets the same head be completed again without keeping an earlier result. They
    // stay empty when the body has a source and no length was declared, unless sendBody is false.
    head.contentLength.reset();
    head.bodyLimit.reset();
    if (head.declaredLength) {
        if (head.lengthAllowed) {
            head.contentLength = head.declaredLength;
        }
        head.bodyLimit = head.declaredLength;
    } else if (head.bodyAllowed && body.source() == nullptr) {
        // A HEAD answer without parts says nothing about the length rather
        // than a wrong 0.
        const std::uint64_t n = body.knownLength();
        if (!isHead || n > 0) {
            head.contentLength = n;
        }
        head.bodyLimit = n;
    }
    if (!head.sendBody) {
        // Overrides the limit set above but keeps contentLength: a HEAD answer that declares 10
        // still states 10 and sends nothing.
        head.bodyLimit = 0;
    }
}

ResponseHead decideResponseHead(int status, const Fields& fields, const Body& body,
                                bool isHead) noexcept {
    ResponseHead h = beginResponseHead(status);
    fields.forEach([&](std::string_view n, std::string_view v) { noteResponseField(h, n, v); });
    completeResponseHead(h, body, isHead);
    return h;
}

} // namespace lumbra::http
