#include "http/static_content.hpp"

#include "http/date_cache.hpp"
#include "http/header_tokens.hpp"
#include "http/range.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <random>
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
    // The seed comes from the system's random source (getrandom on Linux); the
    // model stays free of any crypto library. Should the source be missing, the
    // clock and the thread stand in: the boundary needs no secrecy.
    BoundaryGenerator() noexcept {
        try {
            std::random_device source;
            state_ = (static_cast<std::uint64_t>(source()) << 32) ^ source();
            return;
        } catch (...) {
        }
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        auto self = std::hash<std::thread::id>{}(std::this_thread::get_id());
        state_ = static_cast<std::uint64_t>(now) ^ (static_cast<std::uint64_t>(self) << 1);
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

bool isGetOrHead(const Request& r) noexcept {
    return r.method == "GET" || r.method == "HEAD";
}

// Appends [start, start + length) of the representation laid out by `segments`.
void appendSlice(Body& body, std::span<const BodySegment> segments, std::uint64_t start,
                 std::uint64_t length) {
    for (const BodySegment& s : segments) {
        if (length == 0) {
            return;
        }
        if (start >= s.length) {
            start -= s.length;
            continue;
        }
        const std::uint64_t n = length < s.length - start ? length : s.length - start;
        if (s.fromFile) {
            body.appendFileRange(s.offset + start, n);
        } else {
            body.appendBytes(s.bytes.substr(start, n));
        }
        length -= n;
        start = 0;
    }
}

void setValidatorFields(Fields& h, const Representation& rep, bool withLastModified) {
    if (!rep.validators.etag.empty()) {
        h.set("ETag", rep.validators.etag);
    }
    if (rep.validators.lastModified && withLastModified) {
        char date[kHttpDateLength];
        formatHttpDate(*rep.validators.lastModified, date);
        h.set("Last-Modified", {date, kHttpDateLength});
    }
    if (!rep.cacheControl.empty()) {
        h.set("Cache-Control", rep.cacheControl);
    }
}

// Applies the conditional headers. Returns false when the response is already
// complete; otherwise `range` is the Range value still to honour.
bool checkPreconditions(ResponseWriter& w, const Request& r, const Representation& rep,
                        std::string_view& range) {
    switch (evaluatePreconditions(r, rep.validators)) {
    case Precondition::Failed:
        w.writeHeader(412);
        return false;
    case Precondition::NotModified: {
        Fields& h = w.header();
        h.erase("Content-Type");
        h.erase("Content-Length");
        h.erase("Content-Encoding");
        // A 304 repeats the entity tag; the date only when there is no tag.
        setValidatorFields(h, rep, rep.validators.etag.empty());
        w.writeHeader(304);
        return false;
    }
    case Precondition::Proceed:
        break;
    }
    if (!rep.ranges) {
        range = {};
        return true;
    }
    range = r.header("Range").value_or(std::string_view{});
    // An If-Range that does not hold makes a GET or HEAD get the whole
    // representation (without validators none holds). Other methods have no
    // If-Range semantics; their Range is honoured as sent.
    if (!range.empty() && isGetOrHead(r)) {
        auto ifRange = r.header("If-Range");
        if (ifRange && !ifRange->empty() &&
            !ifRangeHolds(*ifRange, rep.validators, std::time(nullptr))) {
            range = {};
        }
    }
    return true;
}

// Builds (when `body` is set) or only measures the multipart/byteranges body
// for `ranges`; returns its exact length.
std::uint64_t multipart(Body* body, const Representation& rep, std::span<const ByteRange> ranges,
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
             << "\r\nContent-Range: " << contentRange(ranges[i], rep.size).view() << "\r\n";
        emit(head.view());
        if (!contentType.empty()) {
            emit("Content-Type: ");
            emit(contentType);
            emit("\r\n");
        }
        emit("\r\n");
        total += ranges[i].length;
        if (body != nullptr) {
            appendSlice(*body, rep.segments, ranges[i].start, ranges[i].length);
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

// The ranges to serve, or false when a 416 answer has been sent.
bool selectRanges(ResponseWriter& w, const Request& r, std::string_view rangeHeader,
                  std::uint64_t size, std::span<ByteRange> store, std::size_t& count) {
    RangeSet set = parseRange(rangeHeader, size, store);
    if (set.error == RangeError::Invalid) {
        plainError(w, r, 416, "invalid range");
        return false;
    }
    if (set.error == RangeError::NoOverlap) {
        if (size != 0) {
            ValueText unsatisfied;
            unsatisfied << "bytes */" << size;
            w.header().set("Content-Range", unsatisfied.view());
            plainError(w, r, 416, "invalid range: failed to overlap");
            return false;
        }
        // Some clients send a Range with every request; an empty file is
        // simply sent whole.
        set.count = 0;
    }
    // Ranges adding up to more than the file are a sign of a confused or
    // hostile client: ignore them, as with too many ranges.
    if (set.total > size || set.count > kMaxRanges) {
        set.count = 0;
    }
    count = set.count;
    return true;
}

// What follows the preconditions: ranges, headers and body.
bool serveChecked(ResponseWriter& w, const Request& r, Representation& rep,
                  std::string_view rangeHeader) {
    std::array<ByteRange, kMaxRanges> store;
    std::size_t count = 0;
    if (!selectRanges(w, r, rangeHeader, rep.size, store, count)) {
        return false;
    }
    std::span<const ByteRange> ranges(store.data(), count);

    Fields& h = w.header();
    Body& body = w.body();
    const bool head = r.isHead();
    int status = 206;
    std::uint64_t length = 0;
    bool usesFile = false;
    if (ranges.empty()) {
        status = 200;
        length = rep.size;
    } else if (ranges.size() == 1) {
        length = ranges[0].length;
        h.set("Content-Range", contentRange(ranges[0], rep.size).view());
    } else {
        std::array<char, kBoundaryLength> boundary{};
        thread_local BoundaryGenerator generator;
        generator.fill(boundary);
        std::string_view b(boundary.data(), boundary.size());
        // The part headers repeat the preset type, so the body is laid out
        // before the response's own Content-Type is replaced.
        auto preset = h.get("Content-Type");
        length =
            multipart(head ? nullptr : &body, rep, ranges, b, preset.value_or(std::string_view{}));
        usesFile = !head;
        SmallText<32 + kBoundaryLength> type;
        type << "multipart/byteranges; boundary=" << b;
        h.set("Content-Type", type.view());
    }

    if (rep.ranges) {
        h.set("Accept-Ranges", "bytes");
    }
    // A coding preset by the caller leaves the length to the transport.
    auto coding = h.get("Content-Encoding");
    if (!coding || coding->empty()) {
        ValueText text;
        text << length;
        h.set("Content-Length", text.view());
    }
    if (!rep.contentEncoding.empty()) {
        h.set("Content-Encoding", rep.contentEncoding);
    }
    setValidatorFields(h, rep, true);
    w.writeHeader(status);

    if (!head && ranges.size() <= 1 && length > 0) {
        if (rep.source) {
            body.appendSource(std::move(rep.source));
        } else {
            appendSlice(body, rep.segments, ranges.empty() ? 0 : ranges[0].start, length);
        }
        usesFile = true;
    }
    return usesFile;
}

} // namespace

bool serveRepresentation(ResponseWriter& w, const Request& r, Representation& rep) {
    std::string_view rangeHeader;
    if (!checkPreconditions(w, r, rep, rangeHeader)) {
        return false;
    }
    return serveChecked(w, r, rep, rangeHeader);
}

void serveContent(ResponseWriter& w, const Request& r, FileHandle file,
                  const ContentOptions& options) {
    Representation rep;
    rep.cacheControl = options.cacheControl;
    std::optional<std::uint64_t> size;
    EntityTagText tag;
    std::string_view rangeHeader;
    if (options.validators) {
        // Validators come from the same fstat as the size.
        if (auto id = file.regularIdentity()) {
            size = id->size;
            rep.validators.etag = tag.field(id->device)
                                      .field(id->inode)
                                      .field(id->size)
                                      .field(static_cast<std::uint64_t>(id->mtime))
                                      .field(id->mtimeNanos)
                                      .view();
            rep.validators.lastModified = static_cast<std::time_t>(id->mtime);
        }
    } else {
        // Without validators the preconditions are decided before the file
        // is looked at.
        if (!checkPreconditions(w, r, rep, rangeHeader)) {
            return;
        }
        size = file.regularSize();
    }
    // A directory or device opened by name has no byte content to offer;
    // a size of 0 for a file with content (files under /proc) is a size
    // the system cannot tell: never an empty 200 for it.
    if (!size || (*size == 0 && hasContent(file))) {
        plainError(w, r, 500, "seeker can't seek");
        return;
    }
    const BodySegment whole = BodySegment::fileRange(0, *size);
    rep.size = *size;
    rep.segments = {&whole, 1};
    if (options.validators && !checkPreconditions(w, r, rep, rangeHeader)) {
        return;
    }
    if (serveChecked(w, r, rep, rangeHeader)) {
        w.body().setFile(std::move(file));
    }
}

} // namespace lumbra::http
