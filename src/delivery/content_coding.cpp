#include "delivery/content_coding.hpp"

#include "common/text.hpp"
#include "delivery/inflate.hpp"
#include "http/header_tokens.hpp"
#include "http/static_content.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>

namespace lumbra {
namespace {

// Unicode White_Space: the characters trimmed from each Accept-Encoding piece.
bool isSpaceRune(char32_t r) noexcept {
    switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return r >= 0x2000 && r <= 0x200A;
    }
}

// True when `piece`, trimmed of white space and lower-cased, equals `token`
// (lower-case ASCII). Works rune by rune, without building the lowered text.
bool tokenEquals(std::string_view piece, std::string_view token) noexcept {
    std::size_t matched = 0;
    bool started = false;  // a non-space rune was seen
    bool trailing = false; // white space after the token
    std::size_t i = 0;
    while (i < piece.size()) {
        const auto d = text::decodeRune(piece.substr(i));
        i += d.width;
        const bool invalid = d.rune == text::kReplacementChar && d.width == 1;
        if (!invalid && isSpaceRune(d.rune)) {
            if (started) {
                trailing = true;
            }
            continue;
        }
        if (trailing || invalid) {
            return false; // inner white space or a byte that lowers to U+FFFD
        }
        started = true;
        const char32_t lowered = text::lowerRune(d.rune);
        if (matched == token.size() || lowered != static_cast<unsigned char>(token[matched])) {
            return false;
        }
        ++matched;
    }
    return matched == token.size();
}

// The decimal text of `n` in `buf`.
template <std::size_t N> std::string_view decimal(std::array<char, N>& buf, std::uint64_t n) {
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), n);
    return {buf.data(), static_cast<std::size_t>(res.ptr - buf.data())};
}

void setContentLength(http::ResponseWriter& w, std::uint64_t n) {
    std::array<char, 24> buf{};
    w.header().set("Content-Length", decimal(buf, n));
}

void putLE32(char* p, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

// A gzip member's fixed framing around stored deflate data.
constexpr std::size_t kGzipHeaderSize = 10;
constexpr std::size_t kGzipTrailerSize = 8;

// The gzip header for an entry: ID1 ID2 CM=deflate FLG=0 MTIME XFL=0 OS=3.
std::array<char, kGzipHeaderSize> gzipHeader(const PakFileEntry& e) noexcept {
    std::array<char, kGzipHeaderSize> header{'\x1f', '\x8b', '\x08', '\x00'};
    putLE32(header.data() + 4, e.mtime);
    header[8] = '\x00';
    header[9] = '\x03';
    return header;
}

// CRC-32 and length of the uncompressed data.
std::array<char, kGzipTrailerSize> gzipTrailer(const PakFileEntry& e) noexcept {
    std::array<char, kGzipTrailerSize> trailer{};
    putLE32(trailer.data(), e.filecrc);
    putLE32(trailer.data() + 4, e.filelen);
    return trailer;
}

// Adds `token` to the Vary field as a line of its own, unless a Vary line
// lists it (or "*") already.
void addVary(http::Fields& h, std::string_view token) {
    bool listed = false;
    h.forEach([&](std::string_view name, std::string_view value) {
        if (!text::equalsIgnoreCase(name, "Vary")) {
            return;
        }
        http::forEachListElement(value, [&](std::string_view e) {
            listed = listed || text::equalsIgnoreCase(e, token) || e == "*";
        });
    });
    if (!listed) {
        h.add("Vary", token);
    }
}

enum class Coding : std::uint8_t { Identity, Deflate, Gzip, Inflated };

Coding chooseCoding(const PakFileEntry& e, AcceptEncoding ae) noexcept {
    if (e.method == 0) {
        return Coding::Identity;
    }
    if (!ae.gzip && ae.deflate) {
        return Coding::Deflate;
    }
    return ae.gzip ? Coding::Gzip : Coding::Inflated;
}

// What an entry is sent as in one coding: the stored bytes as they are
// (raw), a gzip member around them, or inflated; laid out as segments of
// the archive file and inline bytes, or made by a source; with the coding
// to name, the length to declare and the word the entity tag ends in.
class EntryRepresentation {
public:
    EntryRepresentation(const PakFileEntry& e, Coding coding, bool withBody) {
        const auto offset = static_cast<std::uint64_t>(e.offset);
        switch (coding) {
        case Coding::Identity:
        case Coding::Deflate:
            segments_[0] = http::BodySegment::fileRange(offset, e.size);
            rep.segments = {segments_.data(), 1};
            rep.size = e.size;
            if (coding == Coding::Deflate) {
                rep.contentEncoding = "deflate";
                word = "d";
            }
            break;
        case Coding::Gzip:
            header_ = gzipHeader(e);
            trailer_ = gzipTrailer(e);
            segments_[0] = http::BodySegment::inlineBytes({header_.data(), header_.size()});
            segments_[1] = http::BodySegment::fileRange(offset, e.size);
            segments_[2] = http::BodySegment::inlineBytes({trailer_.data(), trailer_.size()});
            rep.segments = segments_;
            rep.size = std::uint64_t{e.size} + kGzipHeaderSize + kGzipTrailerSize;
            rep.contentEncoding = "gzip";
            word = "g";
            break;
        case Coding::Inflated:
            // Never sent in ranges: the bytes are only known by inflating.
            rep.size = e.filelen;
            rep.ranges = false;
            if (withBody) {
                rep.source = std::make_unique<InflateSource>(offset, e.size, e.filelen);
            }
            break;
        }
    }
    EntryRepresentation(const EntryRepresentation&) = delete;
    EntryRepresentation& operator=(const EntryRepresentation&) = delete;

    http::Representation rep;
    std::string_view word = "i";

private:
    std::array<http::BodySegment, 3> segments_;
    // Filled for the gzip member only.
    std::array<char, kGzipHeaderSize> header_;
    std::array<char, kGzipTrailerSize> trailer_;
};

// Under what an entry is answered. Without options the answer is the whole
// representation with 200, whatever If-* or Range fields the request holds.
struct Answer {
    bool withBody = true;
    const http::Request* request = nullptr; // set when options are
    EntryOptions options{};
    const FileIdentity* archive = nullptr; // the open archive, for validators
};

// Every answer for an entry goes out here.
void send(const PakFileEntry& e, http::ResponseWriter& w, Coding coding, const Answer& a) {
    EntryRepresentation er(e, coding, a.withBody);
    http::Representation& rep = er.rep;
    if (!a.options.any()) {
        setContentLength(w, rep.size);
        if (!rep.contentEncoding.empty()) {
            w.header().set("Content-Encoding", rep.contentEncoding);
        }
        w.writeHeader(200);
        if (!a.withBody) {
            return;
        }
        http::Body& body = w.body();
        if (rep.source) {
            body.appendSource(std::move(rep.source));
            return;
        }
        for (const http::BodySegment& s : rep.segments) {
            if (s.fromFile) {
                body.appendFileRange(s.offset, s.length);
            } else {
                body.appendBytes(s.bytes);
            }
        }
        return;
    }

    rep.ranges = rep.ranges && a.options.ranges;
    rep.cacheControl = a.options.cacheControl;
    http::EntityTagText tag;
    if (a.options.validators && a.archive != nullptr) {
        const FileIdentity& archive = *a.archive;
        rep.validators.etag = tag.field(archive.device)
                                  .field(archive.inode)
                                  .field(archive.size)
                                  .field(static_cast<std::uint64_t>(archive.mtime))
                                  .field(archive.mtimeNanos)
                                  .field(static_cast<std::uint64_t>(e.offset))
                                  .field(e.size)
                                  .field(e.method)
                                  .field(e.filecrc)
                                  .word(er.word)
                                  .view();
        // The later of the member's time and the archive's: an archive
        // rewritten with new content under old member dates must not look
        // unmodified to a client that sends only If-Modified-Since.
        rep.validators.lastModified =
            std::max(static_cast<std::time_t>(e.mtime), static_cast<std::time_t>(archive.mtime));
    }
    http::serveRepresentation(w, *a.request, rep);
}

// The coding for the client, and the answer in it. What a compressed
// entry's answer holds depends on Accept-Encoding; caches in front must keep
// the representations apart.
void deliver(const PakFileEntry& e, http::ResponseWriter& w, AcceptEncoding ae, const Answer& a) {
    if (e.method != 0) {
        addVary(w.header(), "Accept-Encoding");
    }
    send(e, w, chooseCoding(e, ae), a);
}

} // namespace

AcceptEncoding parseAcceptEncoding(const http::Request& r) {
    AcceptEncoding ae;
    r.forEachValue("Accept-Encoding", [&ae](std::string_view value) {
        for (;;) {
            const auto comma = value.find(',');
            const auto piece = value.substr(0, comma);
            if (tokenEquals(piece, "gzip")) {
                ae.gzip = true;
            } else if (tokenEquals(piece, "deflate")) {
                ae.deflate = true;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            value.remove_prefix(comma + 1);
        }
    });
    return ae;
}

void handleRaw(const PakFileEntry& e, http::ResponseWriter& w, bool withBody) {
    send(e, w, e.method == 0 ? Coding::Identity : Coding::Deflate, {.withBody = withBody});
}

void handleGzip(const PakFileEntry& e, http::ResponseWriter& w, bool withBody) {
    send(e, w, Coding::Gzip, {.withBody = withBody});
}

void handleInflate(const PakFileEntry& e, http::ResponseWriter& w, bool withBody) {
    send(e, w, Coding::Inflated, {.withBody = withBody});
}

void deliverEntry(const PakFileEntry& e, http::ResponseWriter& w, AcceptEncoding ae,
                  bool withBody) {
    deliver(e, w, ae, {.withBody = withBody});
}

void deliverEntry(const PakFileEntry& e, http::ResponseWriter& w, const http::Request& r,
                  AcceptEncoding ae, const EntryOptions& options,
                  const std::optional<FileIdentity>& archive) {
    deliver(e, w, ae,
            {.withBody = !r.isHead(),
             .request = &r,
             .options = options,
             .archive = archive ? &*archive : nullptr});
}

} // namespace lumbra
