// The HTTP/1 request-head parser on its own. A head parsed from a buffer
// that grows piece by piece (the parser resumes its search where it left
// off) must give the same result as the whole buffer at once; a complete
// head parses alone to the same length; every view lies inside the buffer;
// and what is accepted satisfies the rules the connection relies on.
//
// Input: a seed byte for the piece sizes, then the bytes of the stream.
// Heads are parsed one after another, as pipelined requests would be.

#include "http1/http1_parser.hpp"

#include "fuzz_support.hpp"

#include <string>

using namespace lumbra;
using namespace lumbra::http;

namespace {

bool within(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

bool isTokenChar(char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

// A parse result with its views copied out, for comparing two runs.
struct Outcome {
    ParseStatus status = ParseStatus::Incomplete;
    std::size_t consumed = 0;
    int errorStatus = 0;
    std::string reason;
    std::string method, target, proto, path, rawQuery, host;
    std::vector<std::pair<std::string, std::string>> fields;
    int major = 0, minor = 0;
    RequestBodyKind bodyKind = RequestBodyKind::None;
    std::uint64_t contentLength = 0;
    bool close = false, keepAlive = false, expectContinue = false;
    url::TargetForm form = url::TargetForm::Origin;

    bool operator==(const Outcome&) const = default;
};

Outcome capture(const ParseResult& r, const RequestHead& h) {
    Outcome o;
    o.status = r.status;
    o.consumed = r.consumed;
    o.errorStatus = r.errorStatus;
    o.reason = r.reason;
    if (r.status != ParseStatus::Complete) {
        return o;
    }
    // What the connection hands to the router.
    const Request req = requestOf(h, "");
    o.method = req.method;
    o.target = req.target;
    o.proto = req.proto;
    o.path = req.path;
    o.rawQuery = req.rawQuery;
    o.host = req.host;
    for (const auto& f : req.fields) {
        o.fields.emplace_back(f.name, f.value);
    }
    o.major = req.protoMajor;
    o.minor = req.protoMinor;
    o.bodyKind = h.bodyKind;
    o.contentLength = h.contentLength;
    o.close = h.connectionClose;
    o.keepAlive = h.connectionKeepAlive;
    o.expectContinue = h.expectContinue;
    o.form = h.form;
    return o;
}

void checkComplete(std::string_view buf, const ParseResult& r, const RequestHead& h) {
    fuzz::check(r.consumed > 0 && r.consumed <= buf.size(), "consumed outside the buffer");
    const std::string_view head = buf.substr(0, r.consumed);
    fuzz::check(head.back() == '\n', "a head that does not end with a line feed", head);
    for (auto v : {h.method, h.target, h.proto, h.rawQuery}) {
        fuzz::check(within(v, head), "a view outside the head", head);
    }
    fuzz::check(within(h.host, head), "Host outside the head", head);
    fuzz::check(within(h.path, head) || within(h.path, h.pathStorage), "path outside its storage");
    for (const auto& f : h.fields) {
        fuzz::check(within(f.name, head) && within(f.value, head), "a field outside the head",
                    head);
        fuzz::check(!f.name.empty(), "a field without a name", head);
        for (char c : f.name) {
            fuzz::check(isTokenChar(c), "a field name that is not a token", head);
        }
        for (char ch : f.value) {
            auto c = static_cast<unsigned char>(ch);
            fuzz::check(c >= 0x20 ? c != 0x7f : c == '\t', "a control character in a value", head);
        }
        fuzz::check(f.value.empty() || (f.value.front() != ' ' && f.value.front() != '\t' &&
                                        f.value.back() != ' ' && f.value.back() != '\t'),
                    "a value with white space around it", head);
    }
    fuzz::check(!h.method.empty(), "an empty method", head);
    for (char c : h.method) {
        fuzz::check(isTokenChar(c), "a method that is not a token", head);
    }
    fuzz::check(h.protoMajor == 1 && (h.protoMinor >= 0 && h.protoMinor <= 9),
                "an accepted version other than 1.x", head);
    for (char ch : h.target) {
        auto c = static_cast<unsigned char>(ch);
        fuzz::check(c > 0x20 && c != 0x7f, "a target with a blank or control", head);
    }
    if (h.form == url::TargetForm::Origin) {
        fuzz::check(!h.path.empty() && h.path.front() == '/', "origin-form path without /", head);
    }
    if (h.bodyKind == RequestBodyKind::Chunked) {
        fuzz::check(h.protoMinor >= 1, "chunked body in an HTTP/1.0 request", head);
    }
    if (h.bodyKind == RequestBodyKind::Length) {
        fuzz::check(h.contentLength > 0, "a length body of zero bytes", head);
    }
}

// Parses the head at the start of `stream` once from the whole buffer and
// once from a buffer that grows piece by piece; returns the bytes the head
// took, or 0 when there is none (incomplete or refused).
std::size_t parseBoth(std::string_view stream, fuzz::ChunkPlan& plan) {
    RequestParser whole;
    RequestHead wholeHead;
    const ParseResult wr = whole.parse(stream, wholeHead);
    const Outcome expected = capture(wr, wholeHead);
    if (wr.status == ParseStatus::Complete) {
        checkComplete(stream, wr, wholeHead);
        // A head is self-delimiting: alone it parses to the same length.
        RequestParser alone;
        RequestHead aloneHead;
        const ParseResult ar = alone.parse(stream.substr(0, wr.consumed), aloneHead);
        fuzz::check(capture(ar, aloneHead) == expected, "a complete head parses differently alone");
    } else if (wr.status == ParseStatus::Invalid) {
        fuzz::check(wr.errorStatus == 400 || wr.errorStatus == 431 || wr.errorStatus == 501 ||
                        wr.errorStatus == 505,
                    "an unexpected refusal status");
        fuzz::check(!wr.reason.empty(), "a refusal without a reason");
    } else {
        fuzz::check(wr.consumed <= stream.size(), "incomplete, yet consumed beyond the buffer");
    }

    // The same bytes, arriving in pieces.
    RequestParser growing;
    RequestHead head;
    std::string buf;
    std::size_t fed = 0;
    std::size_t dropped = 0;
    ParseResult r;
    while (fed < stream.size()) {
        const std::size_t n = std::min(plan.next(), stream.size() - fed);
        buf.append(stream.substr(fed, n));
        fed += n;
        r = growing.parse(buf, head);
        if (r.status != ParseStatus::Incomplete) {
            break;
        }
        fuzz::check(r.consumed <= buf.size(), "incomplete, yet consumed beyond the buffer");
        buf.erase(0, r.consumed);
        dropped += r.consumed;
    }
    if (stream.empty()) {
        r = growing.parse(buf, head);
    }
    Outcome got = capture(r, head);
    if (r.status == ParseStatus::Complete) {
        got.consumed += dropped;
    } else if (r.status == ParseStatus::Incomplete) {
        got.consumed = dropped; // the last call's empty lines are already dropped
    }
    fuzz::check(got == expected, "parsing in pieces differs from parsing at once", stream);
    return wr.status == ParseStatus::Complete ? wr.consumed : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(fuzz::asText(data, size));
    fuzz::ChunkPlan plan(in.byte());
    std::string_view stream = in.rest();
    for (int i = 0; i < 64 && !stream.empty(); ++i) {
        const std::size_t used = parseBoth(stream, plan);
        if (used == 0) {
            break;
        }
        stream.remove_prefix(used);
    }
    return 0;
}
