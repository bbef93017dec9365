#pragma once

// The request of an HTTP/2 or HTTP/3 stream, from its pseudo-header fields
// (:method, :authority, :path) and the other fields, the same for both.

#include "http/request.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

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

} // namespace lumbra::http
