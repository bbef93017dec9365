#pragma once

// How an archive entry is sent. The entry's archive file is already in
// response.body().file(); `withBody` is false for HEAD.

#include "common/entry.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace lumbra {

struct AcceptEncoding {
    bool gzip = false;
    bool deflate = false;
};

// Every Accept-Encoding line, split at ",", trimmed, lower-cased; exact
// "gzip" / "deflate" pieces only (quality values are not parsed).
AcceptEncoding parseAcceptEncoding(const http::Request& r);

// Stored bytes as they are; "Content-Encoding: deflate" when method != 0.
void handleRaw(const PakFileEntry& e, http::ResponseWriter& w, bool withBody);
// A gzip member around the stored deflate bytes (size + 18 bytes).
void handleGzip(const PakFileEntry& e, http::ResponseWriter& w, bool withBody);
// The stored deflate bytes inflated (filelen bytes).
void handleInflate(const PakFileEntry& e, http::ResponseWriter& w, bool withBody);

// Delivery of one entry for a client: stored entries raw, compressed
// ones as gzip, raw deflate or inflated, always with "Vary: Accept-Encoding".
void deliverEntry(const PakFileEntry& e, http::ResponseWriter& w, AcceptEncoding ae,
                  bool withBody);

} // namespace lumbra
