#include "delivery/content_coding.hpp"

#include "common/text.hpp"
#include "delivery/inflate.hpp"
#include "http/header_tokens.hpp"
#include "http/static_content.hpp"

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

// Adds `token` to the Vary field unless it is listed already.
void addVary(http::Fields& h, std::string_view token) {
    auto current = h.get("Vary");
    if (!current || current->empty()) {
        h.set("Vary", token);
        return;
    }
    bool listed = false;
    http::forEachListElement(*current, [&](std::string_view e) {
        listed = listed || text::equalsIgnoreCase(e, token) || e == "*";
    });
    if (!listed) {
        std::string joined(*current);
        joined += ", ";
        joined += token;
        h.set("Vary", joined);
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
    setContentLength(w, e.size);
    if (e.method != 0) {
        w.header().set("Content-Encoding", "deflate");
    }
    w.writeHeader(200);
    if (withBody) {
        w.body().appendFileRange(static_cast<std::uint64_t>(e.offset), e.size);
    }
}

void handleGzip(const PakFileEntry& e, http::ResponseWriter& w, bool withBody) {
    setContentLength(w, std::uint64_t{e.size} + kGzipHeaderSize + kGzipTrailerSize);
    w.header().set("Content-Encoding", "gzip");
    w.writeHeader(200);
    if (!withBody) {
        return;
    }
    const auto header = gzipHeader(e);
    const auto trailer = gzipTrailer(e);
    auto& body = w.body();
    body.appendBytes({header.data(), header.size()});
    body.appendFileRange(static_cast<std::uint64_t>(e.offset), e.size);
    body.appendBytes({trailer.data(), trailer.size()});
}

void handleInflate(const PakFileEntry& e, http::ResponseWriter& w, bool withBody) {
    setContentLength(w, e.filelen);
    w.writeHeader(200);
    if (withBody) {
        w.body().appendSource(std::make_unique<InflateSource>(static_cast<std::uint64_t>(e.offset),
                                                              e.size, e.filelen));
    }
}

void deliverEntry(const PakFileEntry& e, http::ResponseWriter& w, AcceptEncoding ae,
                  bool withBody) {
    // What a compressed entry's answer holds depends on Accept-Encoding;
    // caches in front must keep the representations apart.
    if (e.method != 0) {
        w.header().add("Vary", "Accept-Encoding");
    }
    if (e.method == 0 || (!ae.gzip && ae.deflate)) {
        handleRaw(e, w, withBody);
    } else if (ae.gzip) {
        handleGzip(e, w, withBody);
    } else {
        handleInflate(e, w, withBody);
    }
}

void deliverEntry(const PakFileEntry& e, http::ResponseWriter& w, const http::Request& r,
                  AcceptEncoding ae, const EntryOptions& options,
                  const std::optional<FileIdentity>& archive) {
    const Coding coding = chooseCoding(e, ae);
    const auto offset = static_cast<std::uint64_t>(e.offset);
    const auto header = gzipHeader(e);
    const auto trailer = gzipTrailer(e);
    std::array<http::BodySegment, 3> segments{};

    http::Representation rep;
    rep.ranges = options.ranges;
    rep.cacheControl = options.cacheControl;
    std::string_view word = "i";
    switch (coding) {
    case Coding::Identity:
    case Coding::Deflate:
        segments[0] = http::BodySegment::fileRange(offset, e.size);
        rep.segments = {segments.data(), 1};
        rep.size = e.size;
        if (coding == Coding::Deflate) {
            rep.contentEncoding = "deflate";
            word = "d";
        }
        break;
    case Coding::Gzip:
        segments[0] = http::BodySegment::inlineBytes({header.data(), header.size()});
        segments[1] = http::BodySegment::fileRange(offset, e.size);
        segments[2] = http::BodySegment::inlineBytes({trailer.data(), trailer.size()});
        rep.segments = segments;
        rep.size = std::uint64_t{e.size} + kGzipHeaderSize + kGzipTrailerSize;
        rep.contentEncoding = "gzip";
        word = "g";
        break;
    case Coding::Inflated:
        rep.size = e.filelen;
        rep.ranges = false;
        if (!r.isHead()) {
            rep.source = std::make_unique<InflateSource>(offset, e.size, e.filelen);
        }
        break;
    }
    if (e.method != 0) {
        addVary(w.header(), "Accept-Encoding");
    }

    http::EntityTagText tag;
    if (options.validators && archive) {
        rep.validators.etag = tag.field(archive->device)
                                  .field(archive->inode)
                                  .field(archive->size)
                                  .field(static_cast<std::uint64_t>(archive->mtime))
                                  .field(archive->mtimeNanos)
                                  .field(offset)
                                  .field(e.size)
                                  .field(e.method)
                                  .field(e.filecrc)
                                  .word(word)
                                  .view();
        rep.validators.lastModified = e.mtime != 0 ? static_cast<std::time_t>(e.mtime)
                                                   : static_cast<std::time_t>(archive->mtime);
    }
    http::serveRepresentation(w, r, rep);
}

} // namespace lumbra
