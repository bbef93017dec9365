#pragma once

// The request of an HTTP/2 or HTTP/3 stream, from its pseudo-header fields
// (:method, :authority, :path) and the other fields, the same for both.

#include "http/exchange.hpp"
#include "http/request.hpp"
#include "http/request_target.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra::http {

struct StreamFields {
    std::optional<std::string_view> method;
    std::optional<std::string_view> authority;
    std::optional<std::string_view> path;
    std::span<const HeaderField> fields;
};

enum class StreamTarget : std::uint8_t {
    Route,    // `r` is complete: hand it to the router
    Asterisk, // "*": answerAsterisk, 400 when it refuses
    Refuse,   // no valid target: 400
};

// Fills `r` (proto, version, peer, host, target, path, query; views into
// `f`, `peer` and `decodedPath`, which must outlive it).
StreamTarget makeStreamRequest(const StreamFields& f, std::string_view proto, int major,
                               std::string_view peer, std::string& decodedPath, Request& r);

// A stream's request fields as they arrive: the bytes in one buffer,
// references into it, the three pseudo-headers a request uses. HTTP/2 and
// HTTP/3 streams are built on it.
struct StreamRequestBlock {
    struct Ref {
        std::uint32_t off = 0;
        std::uint32_t len = 0;
    };
    struct FieldRef {
        Ref name;
        Ref value;
    };

    std::string text;
    std::vector<FieldRef> refs;
    Ref method, authority, path;
    bool hasMethod = false;
    bool hasAuthority = false;
    bool hasPath = false;
    bool tooLarge = false;   // answered 431
    bool dispatched = false; // handed to the router (or answered)
    std::vector<HeaderField> views;
    std::string decodedPath;

    std::string_view str(Ref r) const noexcept { return {text.data() + r.off, r.len}; }
    Ref store(const std::uint8_t* p, std::size_t n) {
        Ref r{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(n)};
        text.append(reinterpret_cast<const char*>(p), n);
        return r;
    }
    // Forgets the request fields (the buffers' memory stays with the caller's
    // choice of clearing).
    void clearRequestFields() noexcept {
        method = authority = path = Ref{};
        hasMethod = hasAuthority = hasPath = false;
        tooLarge = dispatched = false;
    }
};

// The one dispatch of a stream's request, for HTTP/2 and HTTP/3: 431 for
// fields over the limit, 400 for a target that is none, OPTIONS * answered
// here, everything else to the router. `bare(status)` answers without a
// handler; `respond(isHead)` sends what the exchange holds. `r` stays valid
// while the block does.
template <typename Bare, typename Respond>
void dispatchStreamRequest(StreamRequestBlock& st, Exchange& exchange, std::string_view proto,
                           int major, std::string_view peer, const Router& router, Request& r,
                           Bare&& bare, Respond&& respond) {
    st.dispatched = true;
    if (st.tooLarge) {
        bare(431);
        return;
    }
    st.views.clear();
    for (const auto& f : st.refs) {
        st.views.push_back({st.str(f.name), st.str(f.value)});
    }
    StreamFields f;
    if (st.hasMethod) {
        f.method = st.str(st.method);
    }
    if (st.hasAuthority) {
        f.authority = st.str(st.authority);
    }
    if (st.hasPath) {
        f.path = st.str(st.path);
    }
    f.fields = st.views;
    switch (makeStreamRequest(f, proto, major, peer, st.decodedPath, r)) {
    case StreamTarget::Refuse:
        bare(400);
        return;
    case StreamTarget::Asterisk:
        if (!answerAsterisk(exchange, r.method)) {
            bare(400);
            return;
        }
        respond(false);
        return;
    case StreamTarget::Route:
        break;
    }
    router.serve(exchange, r);
    respond(r.isHead());
}

} // namespace lumbra::http
