#pragma once

// One request stream of an HTTP/3 connection: the request's fields as they
// are decoded, the exchange the handler answers through, and the body on
// its way out. QUIC keeps sent bytes until they are acknowledged, so the
// body passes through a ring of its own: the cursor fills it, nghttp3 hands
// the bytes to QUIC, acknowledgements free them again.

#include "http/body_cursor.hpp"
#include "http/exchange.hpp"
#include "http/request.hpp"
#include "http/stream_request.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra::http {

// Body bytes one stream may have sent and not yet seen acknowledged.
inline constexpr std::size_t kHttp3StreamRing = std::size_t{128} * 1024;
// Request fields (names and values, 32 bytes each besides) one stream may
// send; past it the request is answered with 431.
inline constexpr std::size_t kHttp3MaxFieldSection = std::size_t{64} * 1024;

struct Http3Stream : StreamRequestBlock {
    std::int64_t id = -1;
    // Request fields (StreamRequestBlock), copied as they are decoded;
    // dropped once dispatched.
    std::size_t fieldBytes = 0;

    Exchange exchange;
    BodyCursor cursor;

    // The ring: bytes [acked, filled) are in it, [acked, handed) were given
    // to nghttp3. Offsets count from the start of the body.
    std::unique_ptr<std::byte[]> ring;
    std::uint64_t acked = 0;
    std::uint64_t handed = 0;
    std::uint64_t filled = 0;
    bool bodyEnded = false;   // the cursor has nothing more
    bool waitingRoom = false; // nghttp3 was told to wait for ring space or a source

    void dropRequest() noexcept {
        std::string().swap(text);
        std::vector<FieldRef>().swap(refs);
        std::vector<HeaderField>().swap(views);
        std::string().swap(decodedPath);
    }
};

} // namespace lumbra::http
