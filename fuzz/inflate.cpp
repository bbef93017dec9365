// Delivery of a compressed archive entry whose stored bytes are arbitrary
// (a damaged or hostile archive): as a gzip member, as raw deflate, or
// inflated on the fly. The inflated body, read in pieces of varying size,
// must be a prefix of what zlib itself decodes from the same bytes, never
// longer than the entry's uncompressed length, and complete whenever zlib
// decodes at least that much, and ended by an error when the stream is
// broken; the gzip member must frame the stored bytes
// exactly; every Content-Length must match the bytes a complete body has.
//
// Input: a flags byte (bits 0-1: what the client accepts, bit 2: HEAD,
// bits 3-7: piece-size seed), two bytes of uncompressed length, then the
// stored deflate bytes.

#include "delivery/content_coding.hpp"
#include "fuzz_support.hpp"
#include "support/recording_writer.hpp"

#include <zlib.h>

#include <string>

using namespace lumbra;

namespace {

// The raw deflate stream decoded by zlib alone, up to `cap` bytes; `complete`
// when the stream's end was reached without a fault.
std::string referenceInflate(std::string_view stored, std::size_t cap, bool& complete) {
    complete = false;
    z_stream s{};
    if (inflateInit2(&s, -MAX_WBITS) != Z_OK) {
        fuzz::fail("inflateInit2 failed");
    }
    std::string out(cap, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
    s.avail_in = static_cast<uInt>(stored.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(cap);
    int rc = inflate(&s, Z_FINISH);
    out.resize(cap - s.avail_out);
    complete = rc == Z_STREAM_END;
    inflateEnd(&s);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemFile* file = new fuzz::MemFile();
    fuzz::Input in(fuzz::asText(data, size));
    const std::uint8_t flags = in.byte();
    const std::uint32_t filelen = in.byte() | std::uint32_t{in.byte()} << 8;
    const std::string_view stored = in.rest();

    // The entry's data sits behind some other bytes, as inside an archive.
    const std::string prefix = "local header and name ";
    file->assign(prefix + std::string(stored));
    PakFileEntry e;
    e.offset = static_cast<std::int64_t>(prefix.size());
    e.size = static_cast<std::uint32_t>(stored.size());
    e.filecrc = 0x12345678;
    e.filelen = filelen;
    e.mtime = 1600000000;
    e.method = 8;

    AcceptEncoding ae;
    ae.gzip = (flags & 1) != 0;
    ae.deflate = (flags & 2) != 0;
    const bool withBody = (flags & 4) == 0;
    fuzz::ChunkPlan plan(static_cast<std::uint8_t>(flags >> 3));

    test::RecordingWriter w;
    w.body().setFile(file->duplicate());
    deliverEntry(e, w, ae, withBody);
    fuzz::check(w.status() == 200 && w.writeHeaderCalls() == 1, "delivery without one 200");
    const auto length = w.fields().get("Content-Length");
    const auto coding = w.fields().get("Content-Encoding");
    fuzz::check(length.has_value(), "delivery without Content-Length");

    if (ae.gzip) {
        fuzz::check(coding == "gzip", "gzip accepted, yet not sent as gzip");
        fuzz::check(*length == std::to_string(stored.size() + 18), "gzip Content-Length");
        const std::string body = w.renderBody();
        if (!withBody) {
            fuzz::check(body.empty(), "a HEAD answer with a body");
            return 0;
        }
        fuzz::check(body.size() == stored.size() + 18, "gzip member size");
        fuzz::check(body.compare(0, 4, "\x1f\x8b\x08\x00", 4) == 0 &&
                        fuzz::le32(body, 4) == e.mtime,
                    "gzip header");
        fuzz::check(body.compare(10, stored.size(), stored) == 0, "gzip member data");
        fuzz::check(fuzz::le32(body, 10 + stored.size()) == e.filecrc &&
                        fuzz::le32(body, 14 + stored.size()) == e.filelen,
                    "gzip trailer");
        return 0;
    }
    if (ae.deflate) {
        fuzz::check(coding == "deflate", "raw deflate without its label");
        fuzz::check(*length == std::to_string(stored.size()), "raw Content-Length");
        const std::string body = w.renderBody();
        fuzz::check(body == (withBody ? stored : std::string_view{}), "raw body");
        return 0;
    }

    fuzz::check(!coding.has_value(), "an inflated answer with a coding");
    fuzz::check(*length == std::to_string(filelen), "inflated Content-Length");
    http::BodySource* source = w.bodyParts().source();
    if (!withBody) {
        fuzz::check(source == nullptr && w.bodyParts().empty(), "a HEAD answer with a body");
        return 0;
    }
    fuzz::check(source != nullptr, "no inflating body part");

    std::string got;
    std::string buf(65536, '\0');
    bool failed = false;
    // Bounded: each read produces at least one byte or ends the body.
    for (std::size_t round = 0; round <= std::size_t{filelen} + 2; ++round) {
        const std::size_t want = std::min<std::size_t>(plan.next(), buf.size());
        auto n =
            source->read(w.bodyParts().file(), {reinterpret_cast<std::byte*>(buf.data()), want});
        if (!n) {
            failed = true;
            break;
        }
        fuzz::check(*n <= want, "a read beyond the room it was given");
        if (*n == 0) {
            break;
        }
        got.append(buf.data(), *n);
        fuzz::check(round < std::size_t{filelen} + 2, "the inflated body never ends");
    }
    bool complete = false;
    const std::string expected = referenceInflate(stored, filelen, complete);
    fuzz::check(got.size() <= filelen, "more bytes than the uncompressed length");
    fuzz::check(expected.compare(0, got.size(), got) == 0, "inflated bytes differ from zlib's own");
    if (expected.size() == filelen) {
        // zlib gives the whole announced length: so must the body.
        fuzz::check(got.size() == filelen && !failed, "the inflated body stopped early");
    } else {
        // The stream ends or breaks before the announced length: the body
        // carries every byte zlib could decode, and a broken stream ends it
        // with an error (a stream that merely ends early leaves the
        // connection to notice the missing bytes).
        fuzz::check(got == expected, "bytes lost before the end of the inflated body");
        fuzz::check(complete || failed, "a broken stream ends the body as if complete");
    }
    return 0;
}
