#pragma once

// How an archive entry is sent. The entry's archive file is already in
// response.body().file(); `withBody` is false for HEAD.

#include "common/entry.hpp"
#include "common/file_handle.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <optional>
#include <string_view>

namespace lumbra {

struct AcceptEncoding {
    bool gzip = false;
    bool deflate = false;
};

// Every Accept-Encoding line, split at ",", trimmed, lower-cased; exact
// "gzip" / "deflate" pieces only (quality values are not parsed).
AcceptEncoding parseAcceptEncoding(const http::Request& r);

// The plain answers: the whole representation with 200, If-* and Range
// fields unread. Stored bytes as they are, "Content-Encoding: deflate"
// when method != 0 (size bytes)...
void handleRaw(const PakFileEntry& e, http::ResponseWriter& w, bool withBody);
// ...a gzip member around the stored deflate bytes (size + 18 bytes)...
void handleGzip(const PakFileEntry& e, http::ResponseWriter& w, bool withBody);
// ...or the stored deflate bytes inflated (filelen bytes).
void handleInflate(const PakFileEntry& e, http::ResponseWriter& w, bool withBody);

// What an entry's answer offers beyond the plain 200.
struct EntryOptions {
    // ETag and Last-Modified, and the If-* fields evaluated against them.
    bool validators = false;
    // Range and If-Range honoured where the bytes sent are a fixed layout
    // of the stored data: stored entries, raw deflate and the gzip member.
    // An inflated answer is always sent whole, without Accept-Ranges.
    bool ranges = false;
    // Cache-Control on 200, 206 and 304 answers; empty: none.
    std::string_view cacheControl;

    bool any() const noexcept { return validators || ranges || !cacheControl.empty(); }
};

// Delivery of one entry for a client: stored entries raw, compressed ones
// as gzip, raw deflate or inflated, always with "Vary: Accept-Encoding".
// Without options, the plain answer above. With options, answered like a
// static file: the If-* fields, then the whole representation or its
// ranges. `archive` identifies the open archive file (in response.body().file()
// unless HEAD); without it no validators are sent. The entity tag names the
// archive (device, inode, size, modification time), the entry (offset,
// stored size, method, CRC) and the coding sent; Last-Modified is the
// member's own time where the archive records one, else the archive's.
void deliverEntry(const PakFileEntry& e, http::ResponseWriter& w, const http::Request& r,
                  AcceptEncoding ae, const EntryOptions& options,
                  const std::optional<FileIdentity>& archive);
// The same without options, for a request that is HEAD unless `withBody`.
void deliverEntry(const PakFileEntry& e, http::ResponseWriter& w, AcceptEncoding ae, bool withBody);

} // namespace lumbra
