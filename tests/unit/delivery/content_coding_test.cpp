/*
 * Covers how an archive entry is turned into a response body: which codings a request accepts, and
 * how stored bytes are sent as a gzip member, as raw deflate or inflated. A fixture writes a real
 * archive file with the entry between unrelated bytes, and its open() gives the writer's body the
 * file handle before a handler runs. The handlers then set headers, send the status and describe
 * the body as parts, which renderBody() turns into bytes. deliverEntry chooses among these forms
 * from the entry's method and the parsed Accept-Encoding, so its test decodes each answer back to
 * the original content.
 */
#include "delivery/content_coding.hpp"
#include "support/deflate.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_request.hpp"
#include "unit/delivery/fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbra {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

using test::RecordingWriter;
using test::TestRequest;
using Kind = http::Body::Part::Kind;

// A piece is the text between commas, trimmed at both ends and compared as a whole without regard
// to case. Anything left over, such as a quality value or an inner space, makes it match neither
// coding.
TEST(ParseAcceptEncoding, ExactPiecesOfEveryLine) {
    struct Case {
        std::vector<std::string> lines;
        bool gzip;
        bool deflate;
    };
    const Case kCases[] = {
        {{}, false, false},
        {{""}, false, false},
        {{"gzip, deflate"}, true, true},
        {{"gzip,deflate"}, true, true},
        {{"deflate"}, false, true},
        {{"GZIP"}, true, false},
        {{"Gzip, DeFlAtE"}, true, true},
        // Quality values are not parsed: such pieces count as neither.
        {{"gzip;q=1.0"}, false, false},
        {{"gzip;q=0"}, false, false},
        {{"gzip;q=0.5, deflate"}, false, true},
        {{"gzip ;q=1"}, false, false},
        {{"*"}, false, false},
        {{"x-gzip"}, false, false},
        {{"x-gzip, identity, br"}, false, false},
        {{"br, zstd, deflate"}, false, true},
        // White space around pieces is trimmed, inside them it is not.
        {{" \tgzip\t , deflate  "}, true, true},
        {{"gz ip"}, false, false},
        {{"gzip deflate"}, false, false},
        {{",,gzip,,"}, true, false},
        {{"gzip\xc2\xa0"}, true, false}, // U+00A0 is white space
        {{"GZ\xc4\xb0P"}, true, false},  // U+0130 lower-cases to "i"
        {{"gzip\xff"}, false, false},    // an invalid byte is not white space
        {{"gzipx"}, false, false},
        {{"gzi"}, false, false},
        // Every line counts, in any order.
        {{"br", "gzip"}, true, false},
        {{"deflate", "GZip"}, true, true},
        {{"identity", "", "deflate"}, false, true},
    };
    for (const auto& c : kCases) {
        // Brackets around each line keep empty lines and outer white space visible in a failure
        // message.
        std::string trace;
        for (const auto& l : c.lines) {
            trace += "[" + l + "]";
        }
        SCOPED_TRACE(trace);
        // The User-Agent of gzip is a decoy: a parser that looked at other headers would report
        // gzip in the cases that expect none.
        test::Headers headers{{"User-Agent", "gzip"}};
        for (const auto& l : c.lines) {
            headers.emplace_back("Accept-Encoding", l);
        }
        TestRequest tr(headers);
        const auto ae = parseAcceptEncoding(tr.req);
        EXPECT_EQ(ae.gzip, c.gzip);
        EXPECT_EQ(ae.deflate, c.deflate);
    }
}

TEST(ParseAcceptEncoding, HeaderNameIsCaseInsensitive) {
    // Each spelling of the name carries a different coding, so both flags are set only if both
    // lines are found and their results combined.
    TestRequest tr({{"accept-encoding", "gzip"}, {"ACCEPT-ENCODING", "deflate"}, {"TE", "gzip"}});
    const auto ae = parseAcceptEncoding(tr.req);
    EXPECT_TRUE(ae.gzip);
    EXPECT_TRUE(ae.deflate);
}

// An archive file holding one entry's stored bytes between unrelated bytes,
// so a delivery that ignores the offset or size shows in the body.
struct ArchiveFixture {
    test::TempDir dir;
    std::string content;
    std::string stored;
    std::string path;
    PakFileEntry entry;

    // The constructor body reads content and not data, which has been moved from by then.
    ArchiveFixture(std::string data, std::uint16_t method) : content(std::move(data)) {
        // Only method 0 keeps the content as it is; every other number gets raw deflate, so a test
        // may pass an unusual method and still have a decodable entry.
        stored = method == 0 ? content : test::rawDeflate(content);
        const std::string before(1000, '\xAA');
        const std::string after = "trailing bytes that belong to another member";
        path = dir.write("data.pkz", before + stored + after);
        entry.offset = static_cast<std::int64_t>(before.size());
        entry.size = static_cast<std::uint32_t>(stored.size());
        // Checksum and length describe the uncompressed content, not the stored bytes. The gzip
        // trailer needs exactly these two values, so a wrong one here would make decoding fail at
        // the end.
        entry.filecrc = test::crc32Of(content);
        entry.filelen = static_cast<std::uint32_t>(content.size());
        entry.mtime = 0x5F3E2D1C;
        entry.method = method;
    }

    // A writer whose body already owns the open archive, as the handler leaves it.
    void open(RecordingWriter& w) const {
        // Each call opens the file anew, so one fixture can serve several writers. A failed ASSERT
        // leaves only this function, not the test that called it.
        auto f = FileHandle::open(path);
        ASSERT_TRUE(f) << f.error().message;
        w.body().setFile(std::move(*f));
    }
};

// The fallback stands for an absent field. Tests pass "-" and also expect "-" where a header must
// not be set.
std::string headerOr(const RecordingWriter& w, std::string_view name, std::string_view fallback) {
    return std::string(w.fields().get(name).value_or(fallback));
}

// A gzip member is a 10-byte header, the deflate stream and an 8-byte trailer with CRC-32 and
// uncompressed length. An entry's stored stream can therefore be wrapped without being compressed
// again, at a fixed cost of 18 bytes.
TEST(HandleGzip, MemberAroundStoredBytesDecodesAndVerifies) {
    struct Case {
        const char* name;
        std::string content;
        std::uint32_t mtime;
    };
    // The times have four different bytes each, so a wrong byte order shows; the last one also has
    // its top bit set and would expose a signed conversion.
    const Case kCases[] = {
        {"empty", "", 0},
        {"short", "hello, hello, hello world\n", 0x01020304},
        {"several chunks", test::sampleContent(300 * kKiB, 7), 0xFEDCBA98},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ArchiveFixture fx(c.content, 8);
        fx.entry.mtime = c.mtime;
        RecordingWriter w;
        fx.open(w);
        handleGzip(fx.entry, w, true);

        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(headerOr(w, "Content-Length", "-"), std::to_string(fx.stored.size() + 18));
        EXPECT_EQ(headerOr(w, "Content-Encoding", "-"), "gzip");

        const std::string body = w.renderBody();
        ASSERT_EQ(body.size(), fx.stored.size() + 18);
        // ID1 ID2 CM FLG, MTIME little-endian, XFL, OS.
        const unsigned char m[4] = {
            static_cast<unsigned char>(c.mtime), static_cast<unsigned char>(c.mtime >> 8),
            static_cast<unsigned char>(c.mtime >> 16), static_cast<unsigned char>(c.mtime >> 24)};
        // The pieces contain NUL bytes and need explicit lengths. For the time 0x01020304 the four
        // bytes in the middle are 04 03 02 01, lowest first.
        const std::string header = std::string("\x1f\x8b\x08\x00", 4) +
                                   std::string(reinterpret_cast<const char*>(m), 4) +
                                   std::string("\x00\x03", 2);
        EXPECT_EQ(body.substr(0, 10), header);
        EXPECT_EQ(body.substr(10, fx.stored.size()), fx.stored) << "stored bytes unchanged";

        const auto g = test::gunzip(body);
        EXPECT_EQ(g.rc, Z_STREAM_END) << "CRC-32 and ISIZE must match the content";
        EXPECT_EQ(g.data, c.content);
        EXPECT_EQ(g.mtime, c.mtime);
        EXPECT_EQ(g.os, 3);
        EXPECT_EQ(g.xflags, 0);
        // The flag byte is 0, so none of the optional header fields may follow; one that did would
        // shift the deflate stream away from offset 10.
        EXPECT_FALSE(g.hasName || g.hasExtra || g.hasComment || g.headerCrc);
    }
}

// Between two small byte parts the stored data stays a range of the archive file, so the size of
// an entry does not decide how much the body holds in memory.
TEST(HandleGzip, BodyRefersToTheFileInsteadOfCopyingIt) {
    ArchiveFixture fx(test::sampleContent(200 * kKiB), 8);
    RecordingWriter w;
    fx.open(w);
    handleGzip(fx.entry, w, true);
    const auto parts = w.bodyParts().parts();
    // Has to stop the test on a mismatch, because the lines below index three parts.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].kind, Kind::Bytes);
    EXPECT_EQ(parts[0].length, 10u);
    EXPECT_EQ(parts[1].kind, Kind::FileRange);
    // The range counts from the start of the archive, so it begins at the entry's offset of 1000
    // and not at 0.
    EXPECT_EQ(parts[1].offset, static_cast<std::uint64_t>(fx.entry.offset));
    EXPECT_EQ(parts[1].length, fx.entry.size);
    EXPECT_EQ(parts[2].kind, Kind::Bytes);
    EXPECT_EQ(parts[2].length, 8u);
}

TEST(HandleRaw, SendsStoredBytesByteForByte) {
    struct Case {
        const char* name;
        std::uint16_t method;
        const char* encoding;
    };
    // Method 0 goes out with no Content-Encoding, any other method tested is labelled deflate.
    const Case kCases[] = {
        {"stored", 0, "-"},
        {"deflated", 8, "deflate"},
        {"other method is raw deflate too", 12, "deflate"},
    };
    const std::string content = test::sampleContent(150 * kKiB, 3);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ArchiveFixture fx(content, c.method);
        RecordingWriter w;
        fx.open(w);
        handleRaw(fx.entry, w, true);
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(headerOr(w, "Content-Length", "-"), std::to_string(fx.stored.size()));
        EXPECT_EQ(headerOr(w, "Content-Encoding", "-"), c.encoding);
        const auto parts = w.bodyParts().parts();
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].kind, Kind::FileRange);
        EXPECT_EQ(w.renderBody(), fx.stored);
        // Decodes the stored bytes with a separate helper, which shows that the bytes sent under
        // the deflate label are a complete raw stream that yields the content.
        if (c.method != 0) {
            const auto independent = test::inflateRawAll(fx.stored);
            EXPECT_TRUE(independent.complete);
            EXPECT_EQ(independent.data, content);
        }
    }
}

// The odd 123 bytes keep the content from being a whole number of mebibytes, so the last piece of
// output is a partial one.
TEST(HandleInflate, DecodesAMultiMegabyteEntry) {
    ArchiveFixture fx(test::sampleContent(5 * kMiB + 123, 11), 8);
    ASSERT_GT(fx.stored.size(), 4 * 64 * kKiB) << "the stored stream spans many read chunks";
    RecordingWriter w;
    fx.open(w);
    handleInflate(fx.entry, w, true);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(headerOr(w, "Content-Length", "-"), std::to_string(fx.content.size()));
    EXPECT_FALSE(w.fields().get("Content-Encoding"));
    const auto parts = w.bodyParts().parts();
    ASSERT_EQ(parts.size(), 1u);
    // A Source part means the decoded data is not queued as bytes: it is produced while the body
    // is read.
    EXPECT_EQ(parts[0].kind, Kind::Source);
    const std::string body = w.renderBody();
    ASSERT_EQ(body.size(), fx.content.size());
    // Compared as a bool, so a mismatch does not print megabytes of content as EXPECT_EQ would.
    EXPECT_TRUE(body == fx.content);
}

// Headers are sent before decoding starts, so a bad stream can't change the status any more. The
// body then ends short of Content-Length, which is how a client can tell, and it must not contain
// wrongly decoded bytes.
TEST(HandleInflate, CorruptOrMissingDataEndsTheBodyEarly) {
    const std::string good = test::sampleContent(100 * kKiB, 5);
    struct Case {
        const char* name;
        std::string stored;
        std::uint32_t filelen;
        std::size_t fileCut; // bytes of the stored range present in the file
        std::string expectBody;
    };
    // A valid stream up to a byte boundary, then a block of the reserved type.
    const std::string goodPrefix = test::rawDeflate({good}, 6, false);
    // Deflate reads bits from the lowest up: 0x07 is binary 111, a final-block bit of 1 and then
    // block type 3, which is reserved. The block has to start on a byte boundary, or these bits
    // would land elsewhere in the stream.
    const std::string badBlock = goodPrefix + std::string("\x07garbage garbage", 16);
    const std::string whole = test::rawDeflate(good);
    const auto n = static_cast<std::uint32_t>(good.size());
    // Where all of the good data can be decoded, filelen is 500 larger than the content, so the
    // body still falls short of the announced length. A "?" marks the case where the number of
    // decoded bytes depends on how far the decoder gets in a third of the stream.
    const Case kCases[] = {
        {"reserved block type after good data", badBlock, n + 500, badBlock.size(), good},
        {"garbage from the first byte", std::string(4096, '\xff'), n, 4096, ""},
        {"stream without its final block", goodPrefix, n + 500, goodPrefix.size(), good},
        {"file ends inside the stored range", whole, n, whole.size() / 3, "?"},
        {"file ends right after the offset", whole, n, 0, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string before = "PK-prefix";
        // Only the file is cut; the entry's size below stays that of the whole stream, so the
        // reader meets the end of the file inside the range it was promised.
        const auto path = dir.write("a.pkz", before + c.stored.substr(0, c.fileCut));
        PakFileEntry e;
        e.offset = static_cast<std::int64_t>(before.size());
        e.size = static_cast<std::uint32_t>(c.stored.size());
        e.filelen = c.filelen;
        e.method = 8;
        RecordingWriter w;
        auto f = FileHandle::open(path);
        ASSERT_TRUE(f);
        w.body().setFile(std::move(*f));
        handleInflate(e, w, true);
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(headerOr(w, "Content-Length", "-"), std::to_string(c.filelen));
        const std::string body = w.renderBody();
        EXPECT_LT(body.size(), c.filelen);
        if (c.expectBody == "?") {
            // Any prefix of the good content passes here, whatever its length.
            EXPECT_EQ(body, good.substr(0, body.size())) << "only correctly decoded bytes";
        } else {
            EXPECT_EQ(body, c.expectBody);
        }
    }
}

// With a compressed entry gzip wins over deflate, and with neither accepted the content is
// inflated. A stored entry goes out unchanged whatever the client accepts.
TEST(DeliverEntry, EncodingFollowsMethodAndAcceptEncoding) {
    struct Case {
        const char* name;
        std::uint16_t method;
        std::vector<std::string> acceptLines;
        const char* encoding; // "-" for none
        bool inflated;        // Content-Length is the uncompressed size
    };
    const Case kCases[] = {
        {"gzip and deflate", 8, {"gzip, deflate"}, "gzip", false},
        {"gzip only", 8, {"gzip"}, "gzip", false},
        {"upper-case gzip", 8, {"GZIP"}, "gzip", false},
        {"deflate only", 8, {"deflate"}, "deflate", false},
        {"gzip with quality", 8, {"gzip;q=1.0"}, "-", true},
        {"no header", 8, {}, "-", true},
        {"any coding", 8, {"*"}, "-", true},
        {"stored, gzip accepted", 0, {"gzip, deflate"}, "-", false},
        {"stored, deflate accepted", 0, {"deflate"}, "-", false},
        {"stored, nothing accepted", 0, {}, "-", false},
    };
    const std::string content = test::sampleContent(180 * kKiB, 9);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::Headers headers;
        for (const auto& l : c.acceptLines) {
            headers.emplace_back("Accept-Encoding", l);
        }
        TestRequest tr(headers);
        ArchiveFixture fx(content, c.method);

        // HEAD must give the same status and headers as GET, including a Content-Length for the
        // body it leaves out.
        for (bool withBody : {true, false}) {
            SCOPED_TRACE(withBody ? "GET" : "HEAD");
            RecordingWriter w;
            fx.open(w);
            deliverEntry(fx.entry, w, parseAcceptEncoding(tr.req), withBody);
            EXPECT_EQ(w.status(), 200);
            EXPECT_EQ(w.writeHeaderCalls(), 1);
            const std::string encoding = headerOr(w, "Content-Encoding", "-");
            EXPECT_EQ(encoding, c.encoding);
            // Every answer for a compressed entry depends on Accept-Encoding.
            EXPECT_EQ(headerOr(w, "Vary", "-"), c.method != 0 ? "Accept-Encoding" : "-");
            // Follows the form sent: the uncompressed size when inflated, else the stored size, to
            // which a gzip member adds its 10 header and 8 trailer bytes.
            std::uint64_t length = c.inflated ? content.size() : fx.stored.size();
            if (encoding == "gzip") {
                length += 18;
            }
            EXPECT_EQ(headerOr(w, "Content-Length", "-"), std::to_string(length));
            if (!withBody) {
                EXPECT_TRUE(w.bodyParts().empty()) << "HEAD gets headers only";
                EXPECT_TRUE(w.bodyParts().file().isOpen()) << "the archive was still opened";
                continue;
            }
            const std::string body = w.renderBody();
            EXPECT_EQ(body.size(), length);
            // Without a Content-Encoding the body must already be the content, so it is compared
            // as it came.
            std::string decoded = body;
            if (encoding == "gzip") {
                const auto g = test::gunzip(body);
                EXPECT_EQ(g.rc, Z_STREAM_END);
                decoded = g.data;
            } else if (encoding == "deflate") {
                const auto r = test::inflateRawAll(body);
                EXPECT_TRUE(r.complete);
                decoded = r.data;
            }
            EXPECT_TRUE(decoded == content);
        }
    }
}

} // namespace
} // namespace lumbra
