#pragma once

// The HTTP/2 rules a request's header block and body must keep (RFC 9113
// section 8), checked field by field as the block is decoded: pseudo-header
// fields first, each once and non-empty, none unknown, none in trailers;
// lower-case names; no connection-specific fields; TE only "trailers"; a
// Content-Length that the DATA frames then match. A request may come
// without :authority and Host (a proxy passing on an HTTP/1.0 request
// without Host does that); CONNECT needs :authority and has no :scheme or
// :path. A regular field with an invalid name or value is left out, as
// if it had not been sent; any other breach makes the request malformed,
// which the session answers with RST_STREAM(PROTOCOL_ERROR).

#include <cstdint>
#include <string_view>

namespace lumbra::http {

class Http2RequestCheck {
public:
    enum class Verdict : std::uint8_t { Keep, Drop, Malformed };

    // One field of the request's header block, or of its trailers.
    Verdict field(std::string_view name, std::string_view value, bool trailer) noexcept;
    // The request's header block ended: false when it lacks what it needs.
    bool headersDone() const noexcept;
    // `n` bytes of DATA payload (padding not counted) arrived; false when
    // that is past the Content-Length.
    bool data(std::uint64_t n) noexcept;
    // The request ended (END_STREAM): false when the body falls short of
    // the Content-Length.
    bool ended() const noexcept;

    void reset() noexcept { *this = Http2RequestCheck{}; }

private:
    enum : std::uint16_t {
        kMethod = 1 << 0,
        kScheme = 1 << 1,
        kAuthority = 1 << 2,
        kPath = 1 << 3,
        kHost = 1 << 4,
        kRegularSeen = 1 << 5,
        kConnect = 1 << 6,
        kOptions = 1 << 7,
        kSchemeHttp = 1 << 8,
        kPathRegular = 1 << 9,
        kPathAsterisk = 1 << 10,
    };
    bool once(std::uint16_t flag, std::string_view value) noexcept;

    std::uint16_t seen_ = 0;
    std::int64_t contentLength_ = -1;
    std::uint64_t received_ = 0;
};

} // namespace lumbra::http
