/*
 * Turns buffered input into a RequestHead, or into a refusal carrying the HTTP status to answer
 * with. The parser first looks for the blank line that ends the head, remembering its position
 * between calls so that input arriving in pieces is not searched from the start each time. Once
 * the head is whole, four phases run in fixed order: request line, fields, framing, target. Later
 * phases rely on what earlier ones stored, such as the minor version and the field list, and the
 * first refusal ends the chain.
 */
#include "http1/http1_parser.hpp"

#include "common/text.hpp"
#include "http/header_tokens.hpp"
#include "http/request_target.hpp"

#include <array>
#include <cstring>
#include <optional>

namespace lumbra::http {
namespace {

// Bytes allowed in a Host value: the URI authority characters.
constexpr std::array<bool, 256> kHostByte = makeByteTable("-._~!$&'()*+,;=:[]%@");

// An empty string passes, which lets through both an empty Host value and an HTTP/1.0 request
// without the field.
bool isValidHost(std::string_view s) noexcept {
    for (char c : s) {
        if (!kHostByte[static_cast<unsigned char>(c)]) {
            return false;
        }
    }
    return true;
}

ParseResult invalid(int status, std::string_view reason) noexcept {
    ParseResult r;
    r.status = ParseStatus::Invalid;
    r.errorStatus = status;
    r.reason = reason;
    return r;
}

// Length of the empty lines (CRLF or LF) at the start of `buf`.
std::size_t leadingEmptyLines(std::string_view buf) noexcept {
    // A CR that is the last byte so far is not counted, since its LF may still be on the way.
    std::size_t i = 0;
    while (i < buf.size()) {
        if (buf[i] == '\n') {
            ++i;
        } else if (buf[i] == '\r' && i + 1 < buf.size() && buf[i + 1] == '\n') {
            i += 2;
        } else {
            break;
        }
    }
    return i;
}

// Searches for the blank line that ends the head, from `from`. Returns the
// head length including it, or 0 with `from` updated to where to resume.
std::size_t findHeadEnd(std::string_view buf, std::size_t& from) noexcept {
    std::size_t p = from;
    while (p < buf.size()) {
        const void* hit = std::memchr(buf.data() + p, '\n', buf.size() - p);
        // No line feed is left, so the next search can start at the first byte that has yet to
        // arrive.
        if (hit == nullptr) {
            from = buf.size();
            return 0;
        }
        p = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
        if (p + 1 >= buf.size()) {
            break;
        }
        if (buf[p + 1] == '\n') {
            return p + 2;
        }
        if (buf[p + 1] == '\r') {
            if (p + 2 >= buf.size()) {
                break;
            }
            if (buf[p + 2] == '\n') {
                return p + 3;
            }
        }
        ++p;
    }
    // For example, "GET / HTTP/1.1\r\n\r" has 17 bytes and its line feed at 15. The byte after the
    // second CR is unknown, so the search resumes at 15, and once a final LF arrives the result is
    // 18.
    from = p; // resume at the last line feed, whose successor is still unknown
    return 0;
}

// Line ends are CRLF or a bare LF; a CR anywhere else is refused.
bool nextLine(std::string_view& rest, std::string_view& line) noexcept {
    std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
        return false;
    }
    line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    // Removing a single CR is enough, because parse has already refused heads in which a CR is not
    // directly followed by LF.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return true;
}

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Each phase of parsing returns nothing when it went well, else the refusal.
using Refusal = std::optional<ParseResult>;

// request-line = method SP request-target SP HTTP-version
Refusal parseRequestLine(std::string_view line, RequestHead& head) noexcept {
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) {
        return invalid(400, "invalid request line");
    }
    // Only the first two spaces split the line. In "GET /a b HTTP/1.1" the third part becomes "b
    // HTTP/1.1", which fails the eight-character version check below.
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
        return invalid(400, "invalid request line");
    }
    head.method = line.substr(0, sp1);
    head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    head.proto = line.substr(sp2 + 1);
    if (!isToken(head.method) || head.target.empty()) {
        return invalid(400, "invalid request line");
    }
    for (char ch : head.target) {
        auto c = static_cast<unsigned char>(ch);
        // Rejects control characters, space and DEL; bytes from 0x80 up pass this check.
        if (c <= 0x20 || c == 0x7F) {
            return invalid(400, "invalid request line");
        }
    }
    const std::string_view v = head.proto;
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !isDigit(v[5]) || v[6] != '.' ||
        !isDigit(v[7])) {
        return invalid(400, "invalid request line");
    }
    head.protoMajor = v[5] - '0';
    head.protoMinor = v[7] - '0';
    // A well-formed version with another major number, such as HTTP/2.0, gets 505 rather than 400.
    // Any minor digit is accepted, so HTTP/1.7 goes on with protoMinor 7.
    if (head.protoMajor != 1) {
        return invalid(505, "unsupported protocol version");
    }

    return std::nullopt;
}

// Header fields up to the blank line.
Refusal parseFields(std::string_view rest, RequestHead& head) {
    std::string_view line;
    // The head may still hold the fields of an earlier request, so they are dropped before new
    // ones are added.
    head.fields.clear();
    while (nextLine(rest, line) && !line.empty()) {
        if (line.front() == ' ' || line.front() == '\t') {
            // obs-fold, or white space before the first field
            return invalid(400, "obsolete line folding");
        }
        std::size_t colon = line.find(':');
        // The name is tested untrimmed, so white space between it and the colon makes the field
        // invalid.
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            return invalid(400, "invalid header field name");
        }
        std::string_view value = trimOws(line.substr(colon + 1));
        if (!isFieldValue(value)) {
            return invalid(400, "invalid header field value");
        }
        head.fields.push_back({line.substr(0, colon), value});
    }

    return std::nullopt;
}

// The framing and connection fields: body kind and length, Host, close,
// keep-alive and 100-continue.
Refusal decideFraming(RequestHead& head) noexcept {
    // Everything this phase decides is reset first, so nothing carries over from an earlier
    // request parsed into the same head.
    head.bodyKind = RequestBodyKind::None;
    head.contentLength = 0;
    head.connectionClose = false;
    head.connectionKeepAlive = false;
    head.expectContinue = false;
    head.host = {};
    int hosts = 0;
    bool haveLength = false;
    bool lengthBad = false;
    bool haveTe = false;
    int codings = 0;
    bool chunked = false;
    for (const HeaderField& f : head.fields) {
        if (text::equalsIgnoreCase(f.name, "Host")) {
            ++hosts;
            head.host = f.value;
        } else if (text::equalsIgnoreCase(f.name, "Content-Length")) {
            int elements = 0;
            forEachListElement(f.value, [&](std::string_view e) {
                ++elements;
                std::uint64_t n = 0;
                // Repeated lengths must agree, whether in one list or in several fields. "5, 5" is
                // accepted as 5; with "5, 6" the second element differs from the stored 5 and sets
                // lengthBad, which is never cleared again.
                if (!parseDecimalLength(e, n) || (haveLength && n != head.contentLength)) {
                    lengthBad = true;
                }
                haveLength = true;
                head.contentLength = n;
            });
            // A field that yields no list elements would otherwise pass as if no length had been
            // sent.
            if (elements == 0) {
                lengthBad = true;
            }
        } else if (text::equalsIgnoreCase(f.name, "Transfer-Encoding")) {
            haveTe = true;
            forEachListElement(f.value, [&](std::string_view e) {
                ++codings;
                // Overwritten by each coding, so it describes the last one; the count in codings
                // is what rules out longer lists.
                chunked = text::equalsIgnoreCase(e, "chunked");
            });
        } else if (text::equalsIgnoreCase(f.name, "Connection")) {
            forEachListElement(f.value, [&](std::string_view e) {
                if (text::equalsIgnoreCase(e, "close")) {
                    head.connectionClose = true;
                } else if (text::equalsIgnoreCase(e, "keep-alive")) {
                    head.connectionKeepAlive = true;
                }
            });
        } else if (text::equalsIgnoreCase(f.name, "Expect")) {
            if (text::equalsIgnoreCase(f.value, "100-continue")) {
                head.expectContinue = true;
            }
        }
    }
    if (hosts > 1) {
        return invalid(400, "too many Host headers");
    }
    // Host is mandatory from HTTP/1.1 on, while an HTTP/1.0 request may omit it and keeps an empty
    // host.
    if (hosts == 0 && head.protoMinor >= 1) {
        return invalid(400, "missing required Host header");
    }
    if (!isValidHost(head.host)) {
        return invalid(400, "invalid Host header");
    }
    if (lengthBad) {
        return invalid(400, "invalid Content-Length");
    }
    if (haveTe) {
        // Two framings could disagree on where the body ends and the next request begins, so the
        // pair is refused even if each is valid alone.
        if (haveLength) {
            return invalid(400, "Content-Length with Transfer-Encoding");
        }
        if (head.protoMinor == 0) {
            return invalid(400, "Transfer-Encoding in an HTTP/1.0 request");
        }
        // Chunked must be the sole coding across all Transfer-Encoding fields: "gzip, chunked"
        // counts two and gets 501, as does a field with no coding at all.
        if (codings != 1 || !chunked) {
            return invalid(501, "unsupported transfer encoding");
        }
        head.bodyKind = RequestBodyKind::Chunked;
    } else if (haveLength && head.contentLength > 0) {
        head.bodyKind = RequestBodyKind::Length;
    }

    return std::nullopt;
}

// The target: its form, the decoded path and the query.
Refusal resolveHeadTarget(RequestHead& head) {
    ResolvedTarget t;
    switch (resolveTarget(head.target, head.method == "CONNECT", head.pathStorage, t)) {
    case TargetStatus::Ok:
        break;
    case TargetStatus::Invalid:
        return invalid(400, "invalid request target");
    case TargetStatus::BadEscape:
        return invalid(400, "invalid URL escape");
    }
    head.form = t.form;
    head.rawQuery = t.rawQuery;
    head.path = t.path;
    if (t.form == url::TargetForm::Absolute || t.form == url::TargetForm::Authority) {
        if (!isValidHost(t.authority)) {
            return invalid(400, "invalid request target");
        }
        // The authority in the target takes precedence over the Host field. This has to happen
        // after decideFraming, which clears head.host and fills it from the fields.
        head.host = t.authority;
    }

    return std::nullopt;
}

} // namespace

// Meaningful only once parse has returned Complete for this head. The body kind, length and
// connection flags are not passed on, so code that needs them must read the head itself.
Request requestOf(const RequestHead& head, std::string_view peer) noexcept {
    Request r;
    r.method = head.method;
    r.target = head.target;
    r.path = head.path;
    r.rawQuery = head.rawQuery;
    r.proto = head.proto;
    r.protoMajor = head.protoMajor;
    r.protoMinor = head.protoMinor;
    r.host = head.host;
    r.peer = peer;
    r.fields = head.fields;
    return r;
}

ParseResult RequestParser::parse(std::string_view buf, RequestHead& head) {
    const std::size_t skip = leadingEmptyLines(buf);
    std::string_view text = buf.substr(skip);
    // The search position counts from the start of text, so it is void once empty lines shift that
    // start. If a lone CR came first, the position is 1; when "\r\n" has arrived, two bytes are
    // skipped and the search begins anew.
    if (skip > 0 || scanned_ > text.size()) {
        scanned_ = 0; // what was searched before turned out to be an empty line
    }
    std::size_t end = findHeadEnd(text, scanned_);
    if (end == 0) {
        // Without this limit a client that never sends the blank line could make the buffer grow
        // without end.
        if (text.size() > kMaxRequestHead) {
            scanned_ = 0;
            return invalid(431, "request header too large");
        }
        ParseResult r;
        r.status = ParseStatus::Incomplete;
        // Reports the empty lines as used up even though the head is unfinished.
        r.consumed = skip;
        return r;
    }
    scanned_ = 0;
    // The limit is checked again because an oversized head can arrive complete, without passing
    // through the branch above.
    if (end > kMaxRequestHead) {
        return invalid(431, "request header too large");
    }
    std::string_view whole = text.substr(0, end);
    if (whole.find('\r') != std::string_view::npos) {
        // Every CR must be the first half of a CRLF line end.
        for (std::size_t i = 0; i < whole.size(); ++i) {
            if (whole[i] == '\r' && (i + 1 == whole.size() || whole[i + 1] != '\n')) {
                return invalid(400, "bare CR in request head");
            }
        }
    }

    std::string_view rest = whole;
    std::string_view line;
    // Cannot fail here, since a head found by findHeadEnd contains at least one line feed.
    nextLine(rest, line);
    Refusal refused = parseRequestLine(line, head);
    if (!refused) {
        refused = parseFields(rest, head);
    }
    if (!refused) {
        refused = decideFraming(head);
    }
    if (!refused) {
        refused = resolveHeadTarget(head);
    }
    // After a refusal the head is only partly updated and may mix new values with those of an
    // earlier request, so it must not be used.
    if (refused) {
        return *refused;
    }

    ParseResult r;
    r.status = ParseStatus::Complete;
    // Bytes beyond this count belong to the request body or the next pipelined request. Two bytes
    // of empty line before a 40-byte head give 42.
    r.consumed = skip + end;
    return r;
}

} // namespace lumbra::http
