#include "http/static_content.hpp"

#include "http/header_tokens.hpp"
#include "http/range.hpp"

#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

namespace lumbra::http {
namespace {

// More ranges than this in one request are not worth a multipart answer: the
// whole file is sent instead, as when the ranges add up to more than the file.
// It bounds the part headers a single request can make the server hold.
constexpr std::size_t kMaxRanges = 200;
constexpr std::size_t kBoundaryLength = 60;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Formats short header values and part headers without touching the heap.
template <std::size_t N> class SmallText {
public:
    SmallText& operator<<(std::string_view s) noexcept {
        std::size_t n = s.size() < N - len_ ? s.size() : N - len_;
        s.copy(buf_.data() + len_, n);
        len_ += n;
        return *this;
    }
    SmallText& operator<<(std::uint64_t v) noexcept {
        auto r = std::to_chars(buf_.data() + len_, buf_.data() + N, v);
        if (r.ec == std::errc{}) {
            len_ = static_cast<std::size_t>(r.ptr - buf_.data());
        }
        return *this;
    }
    std::string_view view() const noexcept { return {buf_.data(), len_}; }

private:
    std::array<char, N> buf_{};
    std::size_t len_ = 0;
};

// "bytes FIRST-LAST/SIZE" and "bytes */SIZE" fit: 6 + 3 * 20 + 2.
using ValueText = SmallText<72>;
// "\r\n--" boundary "\r\nContent-Range: " value "\r\n".
using PartHeadText = SmallText<4 + kBoundaryLength + 17 + 72 + 2>;

// A cheap generator for multipart boundaries, seeded once per thread. The
// boundary only has to be unlikely to occur inside the served file.
class BoundaryGenerator {
public:
    BoundaryGenerator() noexcept {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&state_), sizeof state_) != 1) {
            auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            auto self = std::hash<std::thread::id>{}(std::this_thread::get_id());
            state_ = static_cast<std::uint64_t>(now) ^ (static_cast<std::uint64_t>(self) << 1);
        }
    }

    // splitmix64
    std::uint64_t next() noexcept {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    void fill(std::array<char, kBoundaryLength>& out) noexcept {
        constexpr std::string_view kHex = "0123456789abcdef";
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (i % 16 == 0) {
                bits = next();
            }
            out[i] = kHex[bits & 0xF];
            bits >>= 4;
        }
    }

private:
    std::uint64_t state_ = 0;
};

ValueText contentRange(const ByteRange& r, std::uint64_t size) noexcept {
    ValueText t;
    t << "bytes " << r.start << "-" << (r.start + r.length - 1) << "/" << size;
    return t;
}

// Replaces the response with a short plain-text error. HEAD gets the same
// headers without the text.
void plainError(ResponseWriter& w, const Request& r, int status, std::string_view text) {
    Fields& h = w.header();
    h.erase("Content-Length");
    // The text is sent as it is; a coding announced for the file would not apply.
    h.erase("Content-Encoding");
    h.set("Content-Type", kTextPlain);
    h.set("X-Content-Type-Options", "nosniff");
    ValueText length;
    length << static_cast<std::uint64_t>(text.size() + 1);
    h.set("Content-Length", length.view());
    w.writeHeader(status);
    if (!r.isHead()) {
        w.body().appendBytes(text);
        w.body().appendBytes("\n");
    }
}

// True when the list holds "*" ahead of any malformed entry. Entity tags are
// read and skipped: this routine sends no ETag, so none of them can match.
bool listsStar(std::string_view list) noexcept {
    for (;;) {
        list = trimOws(list);
        if (list.empty()) {
            return false;
        }
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') {
            return true;
        }
        // W/"opaque" or "opaque"
        std::size_t i = list.starts_with("W/") ? 2 : 0;
        if (list.size() - i < 2 || list[i] != '"') {
            return false;
        }
        for (++i;; ++i) {
            if (i == list.size()) {
                return false;
            }
            auto c = static_cast<unsigned char>(list[i]);
            if (c == '"') {
                break;
            }
            if (c != 0x21 && (c < 0x23 || c == 0x7F)) {
                return false;
            }
        }
        list.remove_prefix(i + 1);
    }
}

bool isGetOrHead(const Request& r) noexcept {
    return r.method == "GET" || r.method == "HEAD";
}

// Applies the conditional headers. Returns false when the response is already
// complete; otherwise `range` is the Range value still to honour.
bool checkPreconditions(ResponseWriter& w, const Request& r, std::string_view& range) {
    auto ifMatch = r.header("If-Match");
    if (ifMatch && !ifMatch->empty() && !listsStar(*ifMatch)) {
        w.writeHeader(412);
        return false;
    }
    auto ifNoneMatch = r.header("If-None-Match");
    if (ifNoneMatch && !ifNoneMatch->empty() && listsStar(*ifNoneMatch)) {
        if (isGetOrHead(r)) {
            Fields& h = w.header();
            h.erase("Content-Type");
            h.erase("Content-Length");
            h.erase("Content-Encoding");
            w.writeHeader(304);
        } else {
            w.writeHeader(412);
        }
        return false;
    }
    range = r.header("Range").value_or(std::string_view{});
    // Without a validator nothing can satisfy If-Range, so a GET or HEAD that
    // carries one gets the whole file. Other methods have no If-Range
    // semantics; their Range is honoured as sent.
    if (!range.empty() && isGetOrHead(r)) {
        auto ifRange = r.header("If-Range");
        if (ifRange && !ifRange->empty()) {
            range = {};
        }
    }
    return true;
}

// Builds (when `body` is set) or only measures the multipart/byteranges body
// for `ranges`; returns its exact length.
std::uint64_t multipart(Body* body, std::span<const ByteRange> ranges, std::uint64_t size,
                        std::string_view boundary, std::string_view contentType) {
    std::uint64_t total = 0;
    auto emit = [&](std::string_view s) {
        total += s.size();
        if (body != nullptr) {
            body->appendBytes(s);
        }
    };
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        PartHeadText head;
        head << (i == 0 ? "--" : "\r\n--") << boundary
             << "\r\nContent-Range: " << contentRange(ranges[i], size).view() << "\r\n";
        emit(head.view());
        if (!contentType.empty()) {
            emit("Content-Type: ");
            emit(contentType);
            emit("\r\n");
        }
        emit("\r\n");
        total += ranges[i].length;
        if (body != nullptr) {
            body->appendFileRange(ranges[i].start, ranges[i].length);
        }
    }
    emit("\r\n--");
    emit(boundary);
    emit("--\r\n");
    return total;
}

// One byte read at the start: a file whose size reads 0 may still have
// content the system only makes when it is read.
bool hasContent(const FileHandle& file) noexcept {
    std::byte probe[1];
    try {
        auto n = file.pread(probe, 0);
        return !n || *n != 0; // a failing read is no proof of emptiness either
    } catch (...) {
        return true;
    }
}

} // namespace

void serveContent(ResponseWriter& w, const Request& r, FileHandle file) {
    std::string_view rangeHeader;
    if (!checkPreconditions(w, r, rangeHeader)) {
        return;
    }

    // A directory or device opened by name has no byte content to offer.
    const std::optional<std::uint64_t> size = file.regularSize();
    if (!size || (*size == 0 && hasContent(file))) {
        // A size of 0 for a file with content (files under /proc) is a size
        // the system cannot tell: never an empty 200 for it.
        plainError(w, r, 500, "seeker can't seek");
        return;
    }

    std::array<ByteRange, kMaxRanges> store;
    RangeSet set = parseRange(rangeHeader, *size, store);
    if (set.error == RangeError::Invalid) {
        plainError(w, r, 416, "invalid range");
        return;
    }
    if (set.error == RangeError::NoOverlap) {
        if (*size != 0) {
            ValueText unsatisfied;
            unsatisfied << "bytes */" << *size;
            w.header().set("Content-Range", unsatisfied.view());
            plainError(w, r, 416, "invalid range: failed to overlap");
            return;
        }
        // Some clients send a Range with every request; an empty file is
        // simply sent whole.
        set.count = 0;
    }
    // Ranges adding up to more than the file are a sign of a confused or
    // hostile client: ignore them, as with too many ranges.
    if (set.total > *size || set.count > kMaxRanges) {
        set.count = 0;
    }
    std::span<const ByteRange> ranges(store.data(), set.count);

    Fields& h = w.header();
    Body& body = w.body();
    const bool head = r.isHead();
    int status = 206;
    std::uint64_t length = 0;
    bool usesFile = false;
    if (ranges.empty()) {
        status = 200;
        length = *size;
    } else if (ranges.size() == 1) {
        length = ranges[0].length;
        h.set("Content-Range", contentRange(ranges[0], *size).view());
    } else {
        std::array<char, kBoundaryLength> boundary{};
        thread_local BoundaryGenerator generator;
        generator.fill(boundary);
        std::string_view b(boundary.data(), boundary.size());
        // The part headers repeat the preset type, so the body is laid out
        // before the response's own Content-Type is replaced.
        auto preset = h.get("Content-Type");
        length = multipart(head ? nullptr : &body, ranges, *size, b,
                           preset.value_or(std::string_view{}));
        usesFile = !head;
        SmallText<32 + kBoundaryLength> type;
        type << "multipart/byteranges; boundary=" << b;
        h.set("Content-Type", type.view());
    }

    h.set("Accept-Ranges", "bytes");
    auto coding = h.get("Content-Encoding");
    if (!coding || coding->empty()) {
        ValueText text;
        text << length;
        h.set("Content-Length", text.view());
    }
    w.writeHeader(status);

    if (!head && ranges.size() <= 1 && length > 0) {
        body.appendFileRange(ranges.empty() ? 0 : ranges[0].start, length);
        usesFile = true;
    }
    if (usesFile) {
        body.setFile(std::move(file));
    }
}

} // namespace lumbra::http
