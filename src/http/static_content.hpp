#pragma once

// Serves an open regular file: preconditions, single and multipart byte
// ranges, HEAD. The caller presets Content-Type; no Last-Modified or ETag is
// sent unless asked for. The file moves into the response body.
//
// The same routine serves any representation laid out as a few inline byte
// strings and ranges of the body's file (an archive entry, a gzip member
// around one), or generated whole by a body source.

#include "common/file_handle.hpp"
#include "http/conditional.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace lumbra::http {

struct ContentOptions {
    // A strong ETag from the file's device, inode, size and modification
    // time, and Last-Modified; the If-* fields are evaluated against them.
    bool validators = false;
    // Sent as Cache-Control on 200, 206 and 304 answers; empty: none.
    std::string_view cacheControl;
};

void serveContent(ResponseWriter& w, const Request& r, FileHandle file,
                  const ContentOptions& options = {});

// A piece of a representation: inline bytes, or `length` bytes of the
// body's file from `offset`.
struct BodySegment {
    std::string_view bytes; // when !fromFile; must outlive the call only
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool fromFile = false;

    static BodySegment inlineBytes(std::string_view b) noexcept { return {b, 0, b.size(), false}; }
    static BodySegment fileRange(std::uint64_t offset, std::uint64_t length) noexcept {
        return {{}, offset, length, true};
    }
};

struct Representation {
    std::uint64_t size = 0;                // total length
    std::span<const BodySegment> segments; // laid end to end, adding up to `size`
    // When set, the whole body comes from this source instead of the
    // segments, and ranges are never honoured.
    std::unique_ptr<BodySource> source;
    // Range and If-Range are read and Accept-Ranges is sent only when true.
    bool ranges = true;
    std::string_view contentEncoding; // set on 200 and 206; empty: none
    Validators validators;
    std::string_view cacheControl;
};

// Preconditions, then the whole representation or its ranges. Returns true
// when the body refers to the body's file (the caller keeps it there).
bool serveRepresentation(ResponseWriter& w, const Request& r, Representation& rep);

} // namespace lumbra::http
